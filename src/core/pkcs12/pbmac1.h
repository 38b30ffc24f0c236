// The PBMAC1 integrity MAC (RFC 9579), which FIPS-validated systems write because the PKCS#12 key derivation is
// not an approved algorithm there: the MAC key comes from PBKDF2 with the PRF, salt, iteration count and key
// length the bundle gives, and the MAC is the HMAC it names over the same bytes as the classic MAC. OpenSSL 3.0
// can neither verify it nor write it (3.4 can), so the walk verifies it here and the encoder writes it here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "crypto/pbe_params.h"
#include "crypto/secret_bytes.h"

namespace pfx {

struct Pbmac1 {
    std::string prf;          // the PBKDF2 PRF as the bundle names it ("hmacWithSHA256")
    std::string prf_digest;   // its digest ("SHA256"); empty when this program does not take it
    std::string hmac;         // the MAC's HMAC as the bundle names it
    std::string hmac_digest;  // its digest; empty when this program does not take it
    std::vector<unsigned char> salt;
    std::int64_t iterations = 0;       // -1 when negative or too large
    int key_length = 0;                // 0 when the parameters give none
    std::vector<unsigned char> value;  // the MAC the bundle carries
    // Why this program does not compute the MAC (parameters it refuses or cannot read, an algorithm it lacks);
    // empty when it does.
    std::string refusal;
};

// The shortest and the longest MAC key taken. A key of a few bytes lets anyone forge a MAC that verifies under
// the victim's password with a chance of one in 2^(8*length) per try (RFC 9579 recommends at least 20 bytes); a
// longer key only costs more derivation blocks.
inline constexpr int pbmac1_shortest_key = 20;
inline constexpr int pbmac1_longest_key = 64;

// Reads the MAC's PBMAC1 parameters from its algorithm identifier and `value`, the MAC the bundle carries.
[[nodiscard]] Pbmac1 read_pbmac1(const X509_ALGOR* algorithm, std::span<const unsigned char> value);

// The key derivation as the cost model weighs it.
[[nodiscard]] EncryptionInfo pbmac1_derivation(const Pbmac1& mac);

// Whether the bundle's MAC is the HMAC of `data` under the key PBKDF2 derives from `password` (its UTF-8
// octets, as RFC 9579 takes them; null is the empty string). Only for a MAC without a refusal. False, with an
// entry on the error queue, also when the HMAC cannot be computed; throws OpenSslError when the key cannot be
// derived.
[[nodiscard]] bool pbmac1_verifies(const Pbmac1& mac, const char* password, std::size_t password_length,
                                   std::span<const unsigned char> data);

// Writing: the parameters of a new bundle's PBMAC1 MAC. The PRF and the MAC are HMAC object identifiers
// (NID_hmacWithSHA256, ...).
struct Pbmac1Writing {
    int prf = NID_hmacWithSHA256;
    int hmac = NID_hmacWithSHA256;
    std::vector<unsigned char> salt;
    int iterations = 0;
    int key_length = 32;
};

// The MAC key PBKDF2 derives from `password` (its octets) as `mac` says: the costly step, which may run on any
// thread. Throws OpenSslError when the parameters are out of range or the derivation fails.
[[nodiscard]] SecretBytes pbmac1_key(const Pbmac1Writing& mac, std::string_view password);

// The HMAC of `data` under `key` (from pbmac1_key with the same `mac`). Throws OpenSslError on failure.
[[nodiscard]] std::vector<unsigned char> pbmac1_mac(const Pbmac1Writing& mac, const SecretBytes& key,
                                                    std::span<const unsigned char> data);

// The DER of the MAC's AlgorithmIdentifier, PBMAC1 { PBKDF2 { salt, iterations, key length, PRF }, HMAC }, the
// PRF and the HMAC each with a NULL parameter, as RFC 9579's examples write them.
[[nodiscard]] std::vector<unsigned char> pbmac1_algorithm(const Pbmac1Writing& mac);

// The parameters a reader sees in what pbmac1_algorithm writes, for the cost model to weigh the derivation.
[[nodiscard]] Pbmac1 pbmac1_as_read(const Pbmac1Writing& mac);

}  // namespace pfx
