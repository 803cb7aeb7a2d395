// The order of one certificate: new order, its authorizations, finalize with a CSR, download.

#include <boost/json/serialize.hpp>

#include "internal/platform/acme/challenge_cert.hpp"
#include "internal/platform/acme/client.hpp"
#include "internal/platform/acme/csr.hpp"
#include "internal/platform/acme/json_fields.hpp"
#include "internal/platform/acme/problem.hpp"
#include "internal/platform/tls/openssl_error.hpp"

namespace quorvane::acme {
namespace {

constexpr std::string_view kTLSALPN01 = "tls-alpn-01";

// The challenge object of our type, or null.
const boost::json::value* TLSALPNChallenge(const boost::json::value& authz) {
    // The result points into `authz`, which must outlive it. A missing or mistyped member yields
    // null or empty text, so odd entries are passed over.
    const boost::json::value* list = Find(authz, "challenges");
    if (!list || !list->is_array()) return nullptr;
    for (const boost::json::value& c : list->get_array()) {
        if (Member(c, "type") == kTLSALPN01) return &c;
    }
    return nullptr;
}

// A failed authorization's reason sits in its challenge's "error".
Error AuthorizationError(const std::string& what, const boost::json::value& authz) {
    const boost::json::value* challenge = TLSALPNChallenge(authz);
    const boost::json::value* error = challenge ? Find(*challenge, "error") : nullptr;
    if (error) return ProblemError(what, *error);
    return Error{what + ": authorization is " + Member(authz, "status")};
}

// Prefers the server's own problem document; without one the message ends in the bare status, as
// in "order is invalid".
Error OrderError(const std::string& what, const boost::json::value& order) {
    if (const boost::json::value* error = Find(order, "error")) return ProblemError(what, *error);
    return Error{what + ": order is " + Member(order, "status")};
}

// Takes the challenge certificate down on every way out of a validation.
class Presented {
  public:
    Presented(ChallengeSolver& solver, std::string name)
        : solver_(solver), name_(std::move(name)) {}
    ~Presented() { solver_.CleanUp(name_); }
    // A copy would clean up twice, the first time perhaps while the validation is still running.
    Presented(const Presented&) = delete;
    Presented& operator=(const Presented&) = delete;

  private:
    ChallengeSolver& solver_;
    std::string name_;
};

}  // namespace

// Proves control of one name: reads the authorization, serves a challenge certificate, tells the
// authority to check it, and waits for the verdict. It uses key_, so the account key must be
// loaded first.
Status Client::authorize(const std::string& name, const std::string& url, ChallengeSolver& solver) {
    const std::string what = "validating " + name;
    auto reply = postAsGet(what, url);
    if (!reply) return reply.error();
    const std::string status = Member(reply->json, "status");
    // An authority may reuse an earlier validation, in which case there is nothing to prove.
    if (status == "valid") return {};
    if (status != "pending") return AuthorizationError(what, reply->json);
    const boost::json::value* challenge = TLSALPNChallenge(reply->json);
    if (!challenge) return Error{what + ": the authority offers no " + std::string(kTLSALPN01)};

    auto cert =
        TLSALPNChallengeCertificate(name, Member(*challenge, "token") + "." + key_->Thumbprint());
    if (!cert) return Error{what + ": " + cert.error().message};
    // Must come before the post below, since the authority may connect as soon as the challenge is
    // accepted.
    solver.Present(name, std::make_shared<const tls::KeyPair>(std::move(*cert)));
    Presented presented(solver, name);
    // The empty JSON object is what asks for the validation; an empty payload would merely read
    // the challenge.
    if (auto accepted = post(what, Member(*challenge, "url"), "{}"); !accepted) {
        return accepted.error();
    }
    // `presented` is still in scope, so the certificate stays up until the poll has returned.
    auto done = poll(what, url, "pending");
    if (!done) return done.error();
    if (Member(*done, "status") != "valid") return AuthorizationError(what, *done);
    return {};
}

// Runs the steps in the order the protocol demands, each one using URLs from an earlier answer;
// the first failure ends the whole attempt. ready() comes first because directory_ and key_ are
// used afterwards.
Result<tls::KeyPair> Client::Obtain(const std::string& name, ChallengeSolver& solver) {
    if (auto ok = ready(); !ok) return ok.error();
    const boost::json::object identifier{{"type", "dns"}, {"value", name}};
    auto order = post("ordering a certificate for " + name, Member(directory_, "newOrder"),
                      boost::json::serialize(
                          boost::json::object{{"identifiers", boost::json::array{identifier}}}));
    if (!order) return order.error();
    // The order's own address comes in the Location header, not in the body, and both polls below
    // need it.
    const std::string orderURL = order->http.location;
    if (orderURL.empty()) return Error{"ordering a certificate for " + name + ": no order URL"};

    // When the list is missing nothing is validated here, and the status test before finalizing
    // decides whether the order can go on.
    if (const boost::json::value* authzs = Find(order->json, "authorizations");
        authzs && authzs->is_array()) {
        for (const boost::json::value& url : authzs->get_array()) {
            if (!url.is_string()) continue;
            if (auto ok = authorize(name, std::string(url.get_string()), solver); !ok) {
                return ok.error();
            }
        }
    }

    const std::string what = "finalizing the order for " + name;
    auto current = poll(what, orderURL, "pending");
    if (!current) return current.error();
    // An order can be finalized just when it is "ready", which it becomes once its authorizations
    // are valid.
    if (Member(*current, "status") != "ready") return OrderError(what, *current);
    // Each certificate gets a new key, separate from the account key, so a renewal changes the key
    // too.
    tls::PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Error{tls::OpenSSLError("cannot generate P-256 key")};
    auto csr = CertificateRequestDER(name, key.get());
    if (!csr) return csr.error();
    auto finalized = post(what, Member(*current, "finalize"),
                          boost::json::serialize(boost::json::object{{"csr", Base64URL(*csr)}}));
    if (!finalized) return finalized.error();
    // Issuing may take time after the finalize request is accepted, so "ready" and "processing"
    // are both still unfinished states here.
    current = poll(what, orderURL, "ready processing");
    if (!current) return current.error();
    if (Member(*current, "status") != "valid") return OrderError(what, *current);

    auto chain =
        postAsGet("downloading the certificate for " + name, Member(*current, "certificate"));
    if (!chain) return chain.error();
    // A pair without a chain, made to turn the key into PEM so that the loader can take it
    // together with the downloaded chain. `key` is empty after the move.
    tls::KeyPair keyOnly;
    keyOnly.key = std::move(key);
    auto pair = tls::LoadKeyPairPEM(chain->http.body, tls::EncodeKeyPEM(keyOnly));
    if (!pair)
        return Error{"downloading the certificate for " + name + ": " + pair.error().message};
    return std::move(*pair);
}

}  // namespace quorvane::acme
