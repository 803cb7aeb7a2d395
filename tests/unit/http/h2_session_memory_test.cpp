// The HTTP/2 session's allocator: every block, mapped or from malloc, behaves as malloc's
// would through growth, shrinking and release, and a session runs on it.

#include "internal/platform/http/h2_session_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvane::http {
namespace {

void Fill(void* p, std::size_t n, std::uint8_t seed) {
    auto* bytes = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
}

bool Holds(const void* p, std::size_t n, std::uint8_t seed) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(seed + i)) return false;
    }
    return true;
}

TEST(H2SessionMemory, ResizedBlocksKeepTheirBytesAcrossMallocAndMappedSizes) {
    struct Case {
        std::size_t from, to;
    };
    // Small to small, small to large (stays with malloc), large to larger (moves to new
    // pages), large to smaller (keeps its pages), large within its last page.
    const std::vector<Case> cases = {
        {100, 300}, {100, 40000}, {16394, 70000}, {16394, 500}, {16394, 16400}, {9000, 8192},
    };
    H2SessionMemory memory;
    nghttp2_mem* mem = memory.Allocator();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void* p = mem->malloc(c.from, mem->mem_user_data);
        ASSERT_NE(p, nullptr);
        Fill(p, c.from, 7);
        void* q = mem->realloc(p, c.to, mem->mem_user_data);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(Holds(q, std::min(c.from, c.to), 7));
        Fill(q, c.to, 9);  // all of the new size is writable
        mem->free(q, mem->mem_user_data);
    }
}

TEST(H2SessionMemory, ZeroedAndFreshBlocksAndReleaseOfNothing) {
    H2SessionMemory memory;
    nghttp2_mem* mem = memory.Allocator();
    for (std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{65536}}) {
        auto* p = static_cast<std::uint8_t*>(mem->calloc(size / 8, 8, mem->mem_user_data));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::count(p, p + size, 0), static_cast<std::ptrdiff_t>(size));
        mem->free(p, mem->mem_user_data);
    }
    EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);  // overflow
    void* p = mem->realloc(nullptr, 20000, mem->mem_user_data);
    ASSERT_NE(p, nullptr);
    Fill(p, 20000, 3);
    EXPECT_EQ(mem->realloc(p, 0, mem->mem_user_data), nullptr);  // released
    mem->free(nullptr, mem->mem_user_data);
    // Blocks the session never gave back go with the allocator.
    Fill(mem->malloc(50000, mem->mem_user_data), 50000, 1);
}

TEST(H2SessionMemory, ReleasedFramePagesReadAsZerosAndOtherBlocksKeepTheirBytes) {
    H2SessionMemory memory;
    nghttp2_mem* mem = memory.Allocator();
    void* frames = mem->realloc(nullptr, 16394, mem->mem_user_data);
    void* other = mem->malloc(20000, mem->mem_user_data);
    void* small = mem->malloc(300, mem->mem_user_data);
    ASSERT_TRUE(frames && other && small);
    Fill(frames, 16394, 1);
    Fill(other, 20000, 2);
    Fill(small, 300, 3);
    memory.NoteFrame(static_cast<std::uint8_t*>(frames) + 9000);
    memory.NoteFrame(small);  // not a mapped block: nothing to give back
    memory.ReleaseFramePages();
    const auto* bytes = static_cast<const std::uint8_t*>(frames);
    EXPECT_EQ(std::count(bytes, bytes + 16394, 0), 16394);
    EXPECT_TRUE(Holds(other, 20000, 2));
    EXPECT_TRUE(Holds(small, 300, 3));
    Fill(frames, 16394, 4);  // writable again, and holds what is written
    EXPECT_TRUE(Holds(frames, 16394, 4));
    for (void* p : {frames, other, small}) mem->free(p, mem->mem_user_data);
}

TEST(H2SessionMemory, ASessionSendsItsSettingsFromIt) {
    H2SessionMemory memory;
    nghttp2_session_callbacks* callbacks = nullptr;
    ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
    nghttp2_session* session = nullptr;
    ASSERT_EQ(
        nghttp2_session_server_new3(&session, callbacks, nullptr, nullptr, memory.Allocator()), 0);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250};
    ASSERT_EQ(nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &entry, 1), 0);
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    ASSERT_EQ(n, 9 + 6);  // a frame header and one setting
    EXPECT_EQ(data[3], NGHTTP2_SETTINGS);
    nghttp2_session_del(session);
}

}  // namespace
}  // namespace quorvane::http
