/*
 * Keeps the fields in one flat list and answers lookups by a linear scan that folds ASCII letters
 * only. The functions that split values on commas trim spaces and tabs around the elements. Views
 * returned by Get and Elements point into the stored values, so they last only until the list is
 * next changed.
 */
#include "internal/platform/http/headers.hpp"

#include <algorithm>

namespace quorvane::http {
namespace {

// Folds A to Z by hand, so the result does not depend on the process locale as std::tolower would.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

void Headers::Add(std::string_view name, std::string_view value) {
    if (list_.capacity() == 0) list_.reserve(kUsualFields);
    list_.emplace_back(Header{std::string(name), std::string(value)});
}

// The first match keeps its spelling and place and takes the new value; later duplicates are
// erased. With A: 1, B: 2, a: 3, setting a to 9 leaves A: 9, B: 2.
void Headers::Set(std::string_view name, std::string_view value) {
    auto first = std::find_if(list_.begin(), list_.end(),
                              [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
    if (first == list_.end()) {
        Add(name, value);
        return;
    }
    first->value.assign(value);
    list_.erase(std::remove_if(std::next(first), list_.end(),
                               [&](const Header& h) { return EqualsIgnoreCase(h.name, name); }),
                list_.end());
}

void Headers::Remove(std::string_view name) {
    std::erase_if(list_, [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(list_.begin(), list_.end(),
                       [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
    for (const auto& h : list_) {
        if (EqualsIgnoreCase(h.name, name)) return h.value;
    }
    // A field present with an empty value gives the same result; Has tells the two apart.
    return {};
}

std::string Headers::Joined(std::string_view name) const {
    std::string out;
    for (const auto& h : list_) {
        if (!EqualsIgnoreCase(h.name, name)) continue;
        // The separator depends on the text so far, so empty values at the start add none.
        if (!out.empty()) out += ", ";
        out += h.value;
    }
    return out;
}

bool ListContains(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Without a comma, substr(0, npos) takes the rest. In "keep-alive, Upgrade" the second
        // round sees " Upgrade", which is trimmed before comparing.
        if (EqualsIgnoreCase(TrimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool Headers::ContainsToken(std::string_view name, std::string_view token) const {
    return std::any_of(list_.begin(), list_.end(), [&](const Header& h) {
        return EqualsIgnoreCase(h.name, name) && ListContains(h.value, token);
    });
}

std::vector<std::string_view> Headers::Elements(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : list_) {
        if (!EqualsIgnoreCase(h.name, name)) continue;
        std::string_view rest = h.value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto element = TrimBlanks(rest.substr(0, comma));
            if (!element.empty()) out.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

}  // namespace quorvane::http
