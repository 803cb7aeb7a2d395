/*
 * Checks that GzipDecoder gives the same text however its input and output are cut up, and that
 * damaged input fails with a fixed message. gzipOf compresses text with zlib, and the tests join,
 * shorten or corrupt those bytes before decodeInPieces runs them through a fresh decoder. That
 * helper calls Decode until each piece is used up and its output drained, then calls Finish once,
 * so an error can come from either step.
 */
#include "internal/platform/http/gzip_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvane::http {
namespace {

std::vector<std::uint8_t> gzipOf(const std::string& text) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream; its worst-case size lets the one Z_FINISH call
    // below reach Z_STREAM_END.
    std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string sampleText(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i * 7919 % 1000) + "\n";
    s.resize(n);
    return s;
}

// Feeds `in` in pieces of `inChunk` bytes into an output buffer of `outSize` bytes, the way
// a body reader does; returns the decoded text or the first error.
Result<std::string> decodeInPieces(const std::vector<std::uint8_t>& in, std::size_t inChunk,
                                   std::size_t outSize) {
    GzipDecoder d;
    std::string decoded;
    std::vector<std::uint8_t> out(outSize);
    for (std::size_t pos = 0; pos < in.size();) {
        const std::size_t n = std::min(inChunk, in.size() - pos);
        std::span<const std::uint8_t> piece(in.data() + pos, n);
        pos += n;
        for (;;) {
            auto step = d.Decode(piece, out);
            if (!step) return step.error();
            decoded.append(reinterpret_cast<const char*>(out.data()), step->produced);
            piece = piece.subspan(step->consumed);
            // A full buffer may mean more output is waiting in the decoder, so even an empty piece
            // goes round again until a call leaves room. With a one-byte buffer, the loop ends
            // only on a call that produces nothing.
            if (piece.empty() && step->produced < out.size()) break;
        }
    }
    // Decode can't know which piece is the last, so a stream cut short shows up only here.
    if (auto st = d.Finish(); !st) return st.error();
    return decoded;
}

TEST(GzipDecoder, DecodesWhateverTheChunkingOfInputAndOutput) {
    const std::string text = sampleText(200000);
    const auto gz = gzipOf(text);
    struct Case {
        std::size_t inChunk, outSize;
    };
    for (const Case c : {Case{1, 1}, Case{7, 13}, Case{4096, 1}, Case{1, 65536},
                         Case{gz.size(), 16384}, Case{1000, 100000}}) {
        auto got = decodeInPieces(gz, c.inChunk, c.outSize);
        ASSERT_TRUE(got.ok()) << got.error().message << " in=" << c.inChunk << " out=" << c.outSize;
        EXPECT_EQ(*got, text) << "in=" << c.inChunk << " out=" << c.outSize;
    }
}

TEST(GzipDecoder, ConcatenatedMembersDecodeAsOneBody) {
    auto gz = gzipOf("first part, ");
    const auto second = gzipOf("second part");
    gz.insert(gz.end(), second.begin(), second.end());
    // gz.size() is taken after the insert, so the last round hands over both members in one piece.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, gz.size()}) {
        auto got = decodeInPieces(gz, chunk, 8);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, "first part, second part");
    }
}

TEST(GzipDecoder, EmptyBodyIsAnEmptyStream) {
    auto got = decodeInPieces({}, 1, 16);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "");
}

TEST(GzipDecoder, DamagedStreamsFailWithTheirCause) {
    const auto good = gzipOf(sampleText(5000));
    auto truncated = good;
    truncated.resize(good.size() / 2);
    auto badHeader = good;
    badHeader[0] = 'x';
    auto badChecksum = good;
    badChecksum[good.size() - 6] ^= 0xff;  // inside the CRC32 of the trailer
    auto trailingGarbage = good;
    // Nine bytes, one short of a gzip header, must still count as invalid rather than cut short,
    // because the first one already differs from 0x1f.
    trailingGarbage.insert(trailingGarbage.end(), {'j', 'u', 'n', 'k', '!', '!', '!', '!', '!'});
    auto cutInNextHeader = good;
    cutInNextHeader.insert(cutInNextHeader.end(), {0x1f, 0x8b});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::string error;
    };
    const Case cases[] = {
        {"truncated", truncated, "unexpected EOF"},
        {"bad header", badHeader, "gzip: invalid header"},
        {"bad checksum", badChecksum, "gzip: invalid checksum"},
        {"garbage after member", trailingGarbage, "gzip: invalid header"},
        {"second member cut short", cutInNextHeader, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        auto got = decodeInPieces(c.input, 64, 256);
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::http
