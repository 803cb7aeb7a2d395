/*
 * Turns the calling thread's OpenSSL error queue into message text, reading the oldest entry
 * before clearing the rest.
 */
#include "internal/platform/tls/openssl_error.hpp"

#include <openssl/err.h>

namespace quorvane::tls {

std::string OpenSSLError(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string out(what);
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        out.append(": ").append(buf);
    }
    return out;
}

}  // namespace quorvane::tls
