// Every request body the API decodes, read as each record type. A body that decodes must
// write back as JSON that decodes again.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/messages.hpp"
#include "internal/models/json_form.hpp"
#include "internal/models/models.hpp"
#include "internal/platform/json/serialize.hpp"
#include "tests/fuzz/check.hpp"

using namespace quorvane;

namespace {

// Boost.JSON 1.81 does not round every decimal to the nearest double (large exponents come
// out a few units in the last place off), so a free-form number may drift by that much on
// each reading; anything more is a fault.
bool SameUpToRounding(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() || b.is_double()) {
        if (!a.is_number() || !b.is_number()) return false;
        const double x = a.to_number<double>(), y = b.to_number<double>();
        return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y));
    }
    if (a.is_array() && b.is_array()) {
        const auto &l = a.get_array(), &r = b.get_array();
        if (l.size() != r.size()) return false;
        for (std::size_t i = 0; i < l.size(); ++i)
            if (!SameUpToRounding(l[i], r[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto &l = a.get_object(), &r = b.get_object();
        if (l.size() != r.size()) return false;
        for (const auto& [key, value] : l) {
            const auto* other = r.if_contains(key);
            if (!other || !SameUpToRounding(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

// A number may change form once ("-0" reads back as the integer 0), so the written form must
// be stable from the second writing on, up to the parser's rounding.
template <class R>
void RoundTrip(std::string_view body) {
    auto record = models::DecodeBody<R>(body);
    if (!record) {
        FUZZ_CHECK(!record.error().message.empty());
        return;
    }
    std::string text = json::Serialize(models::ToJson(*record));
    for (int round = 0; round < 2; ++round) {
        auto again = models::DecodeBody<R>(text);
        if (!again) {
            std::fprintf(stderr, "written form does not decode: %s\n%s\n",
                         again.error().message.c_str(), text.c_str());
            std::abort();
        }
        std::string next = json::Serialize(models::ToJson(*again));
        if (round == 1 && next != text &&
            !SameUpToRounding(boost::json::parse(text), boost::json::parse(next))) {
            std::fprintf(stderr, "written form changes when read back:\n%s\n%s\n", text.c_str(),
                         next.c_str());
            std::abort();
        }
        text = std::move(next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    RoundTrip<models::LoadBalancer>(body);
    RoundTrip<models::BackendServer>(body);
    RoundTrip<models::BackendGroup>(body);
    RoundTrip<models::Settings>(body);
    RoundTrip<models::User>(body);
    RoundTrip<api::LoginRequest>(body);
    RoundTrip<api::TestConnectionRequest>(body);
    return 0;
}
