// Every request body the API decodes, read as each record type. A body that decodes must
// write back as JSON that decodes again.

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

// A number may change form once ("-0" reads back as the integer 0), so the written form must
// be stable from the second writing on.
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
        if (round == 1 && next != text) {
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
