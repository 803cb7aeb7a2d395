#pragma once
// An ordered header list: names compare case-insensitively, order and duplicates are kept
// as received, so a proxied message carries its fields exactly as the peer sent them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/worker_blocks.hpp"

namespace quorvane::http {

struct Header {
    std::string name;
    std::string value;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when a comma-separated element of `list` equals token (case-insensitive, surrounding
// blanks ignored).
bool ListContains(std::string_view list, std::string_view token);

// Room for a usual message's fields at the first one: growing one by one moved every field
// (two strings each) three or four times per message. Lists of that room are kept by the
// worker.
inline constexpr std::size_t kUsualFields = 8;

class Headers {
    using List = std::vector<Header, WorkerBlocks<Header, kUsualFields>>;

  public:
    using const_iterator = List::const_iterator;

    void Add(std::string_view name, std::string_view value);
    // Replaces every field of that name by one field at the position of the first.
    void Set(std::string_view name, std::string_view value);
    void Remove(std::string_view name);
    // Removes, in one pass, every field whose name the predicate accepts.
    template <class NamePredicate>
    void RemoveIf(NamePredicate accepts) {
        std::erase_if(list_, [&](const Header& h) { return accepts(std::string_view(h.name)); });
    }
    bool Has(std::string_view name) const;
    // The first value of that name, or the empty view.
    std::string_view Get(std::string_view name) const;
    // Every value of that name in order, joined by ", " (the combined field value).
    std::string Joined(std::string_view name) const;
    // True when the list of any field of that name contains token (ListContains), e.g.
    // ContainsToken("Connection", "upgrade").
    bool ContainsToken(std::string_view name, std::string_view token) const;
    // The comma-separated elements of every field of that name, in order, blanks around
    // them trimmed and empty ones skipped. Views into the fields.
    std::vector<std::string_view> Elements(std::string_view name) const;

    const_iterator begin() const { return list_.begin(); }
    const_iterator end() const { return list_.end(); }
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    void clear() { list_.clear(); }

  private:
    List list_;
};

}  // namespace quorvane::http
