/*
 * Serves nghttp2's allocations from whole mapped pages or from malloc, chosen by size, and keeps a
 * table of the mappings. That table, not the size, decides how a pointer is freed or resized,
 * since a large block may have fallen back to malloc. NoteFrame marks the mappings that hold
 * outgoing frames, and ReleaseFramePages later empties just those.
 */
#include "internal/platform/http/h2_session_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quorvane::http {
namespace {

std::size_t PageBytes() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// With 4096-byte pages, 8192 bytes are mapped and 8191 go to malloc.
bool Mapped(std::size_t size) {
    return size >= 2 * PageBytes();
}

}  // namespace

H2SessionMemory::~H2SessionMemory() {
    for (auto& mapping : mappings_) ::munmap(mapping.start, mapping.bytes);
}

void* H2SessionMemory::map(std::size_t size) {
    const std::size_t page = PageBytes();
    // Rounds up to whole pages: 9000 becomes 12288 when a page is 4096.
    const std::size_t bytes = (size + page - 1) / page * page;
    void* start =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return nullptr;
    try {
        mappings_.push_back({start, bytes, false});
    } catch (const std::bad_alloc&) {  // nothing may leave through nghttp2's C frames
        ::munmap(start, bytes);
        return nullptr;
    }
    return start;
}

// Matches only a block's start. The result points into the table, so look it up again after a map
// or unmap.
H2SessionMemory::Mapping* H2SessionMemory::find(void* ptr) {
    auto it = std::find_if(mappings_.begin(), mappings_.end(),
                           [ptr](const Mapping& m) { return m.start == ptr; });
    return it == mappings_.end() ? nullptr : &*it;
}

void H2SessionMemory::NoteFrame(const void* frame) {
    const auto* p = static_cast<const char*>(frame);
    for (auto& mapping : mappings_) {
        const auto* start = static_cast<const char*>(mapping.start);
        if (p >= start && p < start + mapping.bytes) {
            mapping.frames = true;
            return;
        }
    }
}

void H2SessionMemory::ReleaseFramePages() {
    for (const auto& mapping : mappings_) {
        // The address range stays mapped, so pointers into it remain valid; only the contents go.
        if (mapping.frames) ::madvise(mapping.start, mapping.bytes, MADV_DONTNEED);
    }
}

void H2SessionMemory::unmap(Mapping& mapping) {
    ::munmap(mapping.start, mapping.bytes);
    // The last entry fills the gap, so `mapping` no longer names the freed block.
    mapping = mappings_.back();
    mappings_.pop_back();
}

// Where the kernel refuses a mapping (its limit on mappings per process, reached with tens of
// thousands of connections), malloc serves instead.
void* H2SessionMemory::allocate(std::size_t size, void* self) {
    if (!Mapped(size)) return std::malloc(size);
    void* p = static_cast<H2SessionMemory*>(self)->map(size);
    return p ? p : std::malloc(size);
}

void H2SessionMemory::release(void* ptr, void* self) {
    if (!ptr) return;
    auto& memory = *static_cast<H2SessionMemory*>(self);
    if (Mapping* mapping = memory.find(ptr)) {
        memory.unmap(*mapping);
    } else {
        std::free(ptr);
    }
}

// Fresh anonymous pages read as zeros already.
void* H2SessionMemory::allocateZeroed(std::size_t count, std::size_t size, void* self) {
    // Checked before multiplying, as a wrapped product would yield too small a block.
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) return nullptr;
    void* p =
        Mapped(count * size) ? static_cast<H2SessionMemory*>(self)->map(count * size) : nullptr;
    return p ? p : std::calloc(count, size);
}

// A block from malloc stays with malloc whatever its new size; a mapped one keeps its pages
// while it fits them.
void* H2SessionMemory::resize(void* ptr, std::size_t size, void* self) {
    if (!ptr) return allocate(size, self);
    auto& memory = *static_cast<H2SessionMemory*>(self);
    Mapping* mapping = memory.find(ptr);
    if (!mapping) return std::realloc(ptr, size);
    // Shrinking keeps the mapping even below two pages. Size 0 falls through, frees the block and
    // returns null.
    if (size <= mapping->bytes && size > 0) return ptr;
    void* moved = size > 0 ? allocate(size, self) : nullptr;
    mapping = memory.find(ptr);  // map() may have moved the table
    // As with realloc, a failure leaves the old block intact.
    if (size > 0 && !moved) return nullptr;
    // The size once asked for is not recorded, so growing copies the whole mapping.
    if (moved) std::memcpy(moved, ptr, std::min(size, mapping->bytes));
    memory.unmap(*mapping);
    return moved;
}

}  // namespace quorvane::http
