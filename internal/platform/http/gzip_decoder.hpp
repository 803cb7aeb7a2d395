#pragma once
// Streaming gzip decoder for response bodies that the backend transport asked to be compressed.
// Works chunk by chunk into caller buffers; the zlib state is allocated once per body.
// Concatenated gzip members decode as one stream, as gzip readers usually do.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/platform/result.hpp"

namespace quorvane::http {

class GzipDecoder {
  public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    struct Step {
        std::size_t consumed = 0;  // bytes of `in` used
        std::size_t produced = 0;  // bytes written to `out`
    };

    // Decodes as much of `in` as fits into `out`. Call again with the unconsumed rest of `in`
    // (possibly empty) while the previous step filled `out` completely: zlib may hold more.
    Result<Step> Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // At the end of the compressed input: fails when a gzip member was left incomplete.
    // An empty body is a complete (empty) stream.
    Status Finish() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::http
