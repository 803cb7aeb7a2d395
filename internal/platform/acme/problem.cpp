/*
 * Flattens a problem document into one line of error text, leaving out whatever members are
 * missing or not strings. The views point into the document, and the text is copied before
 * returning.
 */
#include "internal/platform/acme/problem.hpp"

#include <string>

#include "internal/platform/acme/json_fields.hpp"

namespace quorvane::acme {
std::string_view ProblemType(const boost::json::value& problem) {
    return Text(problem, "type");
}

Error ProblemError(std::string_view what, const boost::json::value& problem, long status) {
    std::string out(what);
    std::string_view type = Text(problem, "type");
    std::string_view detail = Text(problem, "detail");
    if (!type.empty()) {
        out.append(": ").append(type);
    } else if (status != 0) {
        out.append(": HTTP ").append(std::to_string(status));
    }
    if (!detail.empty()) out.append(": ").append(detail);
    const boost::json::value* subs = Find(problem, "subproblems");
    if (subs && subs->is_array()) {
        for (const boost::json::value& sub : subs->get_array()) {
            // A subproblem for a.example with detail "no record" adds "; a.example: no record";
            // without an identifier it adds "; no record".
            const boost::json::value* id = Find(sub, "identifier");
            std::string_view name = id ? Text(*id, "value") : std::string_view();
            out.append("; ").append(name).append(name.empty() ? "" : ": ");
            out.append(Text(sub, "detail"));
        }
    }
    return Error{out};
}

}  // namespace quorvane::acme
