#pragma once
// What every ngtcp2 connection here fills in alike, the server's and the tests' client: the
// clock ngtcp2 reads, and the callbacks that do not depend on the side.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>

namespace quorvane::http {

inline ngtcp2_tstamp QuicNow() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Packet protection and key updates from ngtcp2_crypto, random bytes from GnuTLS. The first
// flight (client_initial or recv_client_initial) and everything about streams and connection
// IDs stay the caller's.
inline void SetCommonCallbacks(ngtcp2_callbacks& cbs) {
    cbs.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cbs.encrypt = ngtcp2_crypto_encrypt_cb;
    cbs.decrypt = ngtcp2_crypto_decrypt_cb;
    cbs.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cbs.update_key = ngtcp2_crypto_update_key_cb;
    cbs.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cbs.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cbs.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cbs.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cbs.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
}

}  // namespace quorvane::http
