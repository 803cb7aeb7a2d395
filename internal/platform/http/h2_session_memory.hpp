#pragma once
// nghttp2's allocator for one server session. A block of two pages or more (the frame buffer
// the session keeps for its whole life) gets pages of its own from the kernel, which become
// resident only as frames are written into them: a connection that has sent only small frames
// holds one page of that buffer instead of all of it, and a quiet one can hand even that back.
// Smaller blocks, and any the kernel will not map, come from malloc.
// Used on the session's thread only.

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace quorvane::http {

class H2SessionMemory {
  public:
    H2SessionMemory() = default;
    H2SessionMemory(const H2SessionMemory&) = delete;
    H2SessionMemory& operator=(const H2SessionMemory&) = delete;
    ~H2SessionMemory();

    // For nghttp2_session_server_new3; the session is deleted before this object.
    nghttp2_mem* Allocator() { return &mem_; }

    // `frame` points into a frame nghttp2_session_mem_send has just built: the block holding it
    // is one of the session's outgoing frame buffers.
    void NoteFrame(const void* frame);
    // Gives the pages of those buffers back to the kernel; they read as zeros when next
    // touched. Only while no frame is being built or written, which is all they hold.
    void ReleaseFramePages();

  private:
    struct Mapping {
        void* start;
        std::size_t bytes;
        bool frames = false;  // an outgoing frame buffer
    };

    static void* allocate(std::size_t size, void* self);
    static void release(void* ptr, void* self);
    static void* allocateZeroed(std::size_t count, std::size_t size, void* self);
    static void* resize(void* ptr, std::size_t size, void* self);

    void* map(std::size_t size);
    Mapping* find(void* ptr);
    void unmap(Mapping& mapping);

    std::vector<Mapping> mappings_;
    nghttp2_mem mem_{this, &allocate, &release, &allocateZeroed, &resize};
};

}  // namespace quorvane::http
