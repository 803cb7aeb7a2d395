/*
 * Inflates gzip data between caller spans, keeping the z_stream alive from one call to the next.
 * Decode runs until the output is full or zlib can go no further, and reports how much of each
 * span it used. It also records whether a gzip member is open, which Finish checks after the last
 * input to tell a complete body from one cut short.
 */
#include "internal/platform/http/gzip_decoder.hpp"

#include <zlib.h>

#include <string>
#include <string_view>

namespace quorvane::http {

namespace {

// Adding 16 makes zlib accept a gzip wrapper only: with MAX_WBITS at 15 this is 31, and a bare
// zlib stream is refused.
constexpr int kGzipOnly = 16 + MAX_WBITS;

Error corruptInput(const z_stream& z) {
    std::string_view msg = z.msg != nullptr ? z.msg : "";
    // Bad headers, checksums and deflate data share one zlib return code, so the message text has
    // to tell them apart.
    if (msg.find("header") != std::string_view::npos ||
        msg.find("unknown compression method") != std::string_view::npos) {
        return Error{"gzip: invalid header"};
    }
    if (msg.find("data check") != std::string_view::npos ||
        msg.find("length check") != std::string_view::npos) {
        return Error{"gzip: invalid checksum"};
    }
    return Error{"flate: corrupt input before offset " + std::to_string(z.total_in)};
}

}  // namespace

struct GzipDecoder::State {
    z_stream z{};
    bool initialised = false;
    bool memberOpen = false;  // inside a gzip member that has not reached its end
    bool sawInput = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
    state_->initialised = inflateInit2(&state_->z, kGzipOnly) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
    if (state_->initialised) inflateEnd(&state_->z);
}

Result<GzipDecoder::Step> GzipDecoder::Decode(std::span<const std::uint8_t> in,
                                              std::span<std::uint8_t> out) {
    State& s = *state_;
    if (!s.initialised) return Error{"gzip: decoder could not be initialised"};
    Step step;
    while (step.produced < out.size()) {
        // Must come before a member is opened: input ending exactly between members would
        // otherwise leave memberOpen set, and Finish would report an unexpected EOF.
        if (!s.memberOpen && step.consumed == in.size()) break;
        if (!s.memberOpen) {
            // Another gzip member follows the previous one.
            if (s.sawInput && inflateReset(&s.z) != Z_OK) return corruptInput(s.z);
            s.memberOpen = true;
            s.sawInput = true;
        }
        s.z.next_in = const_cast<Bytef*>(in.data() + step.consumed);
        s.z.avail_in = static_cast<uInt>(in.size() - step.consumed);
        s.z.next_out = out.data() + step.produced;
        s.z.avail_out = static_cast<uInt>(out.size() - step.produced);
        const uInt inBefore = s.z.avail_in;
        const uInt outBefore = s.z.avail_out;
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        // Counted before rc is looked at, so the next member starts right behind the bytes this
        // one used.
        step.consumed += inBefore - s.z.avail_in;
        step.produced += outBefore - s.z.avail_out;
        if (rc == Z_STREAM_END) {
            s.memberOpen = false;
            continue;
        }
        if (rc == Z_BUF_ERROR) break;  // needs more input or more room
        if (rc != Z_OK) return corruptInput(s.z);
        if (inBefore == s.z.avail_in && outBefore == s.z.avail_out) break;
    }
    return step;
}

Status GzipDecoder::Finish() const {
    if (!state_->initialised) return Error{"gzip: decoder could not be initialised"};
    if (state_->memberOpen) return Error{"unexpected EOF"};
    return {};
}

}  // namespace quorvane::http
