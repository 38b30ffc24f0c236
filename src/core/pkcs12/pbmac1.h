// The PBMAC1 integrity MAC (RFC 9579), which FIPS-validated systems write because the PKCS#12 key derivation is
// not an approved algorithm there: the MAC key comes from PBKDF2 with the PRF, salt, iteration count and key
// length the bundle gives, and the MAC is the HMAC it names over the same bytes as the classic MAC. OpenSSL 3.0
// cannot verify it (3.4 can), so the walk does it here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "crypto/pbe_params.h"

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
Pbmac1 read_pbmac1(const X509_ALGOR* algorithm, std::span<const unsigned char> value);

// The key derivation as the cost model weighs it.
EncryptionInfo pbmac1_derivation(const Pbmac1& mac);

// Whether the bundle's MAC is the HMAC of `data` under the key PBKDF2 derives from `password` (its UTF-8
// octets, as RFC 9579 takes them; null is the empty string). Only for a MAC without a refusal. False, with an
// entry on the error queue, also when the computation fails.
bool pbmac1_verifies(const Pbmac1& mac, const char* password, std::size_t password_length,
                     std::span<const unsigned char> data);

}  // namespace pfx
