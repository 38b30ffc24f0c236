// How much work a bundle may ask for, and the reasons for each bound.
//
// A PKCS#12 file names its own costs: iteration counts of its key derivations, scrypt's parameters, the number of
// parts each derived separately, the sizes of its keys. A file of a few kilobytes can ask for hours. Every cost a
// bundle declares is compared with these bounds before any work starts, and a bundle that asks for more than any
// real producer writes is refused at once, with a message that names the cause and the bound.
#pragma once

#include <cstdint>
#include <string>

namespace pfx {

struct WorkLimits {
    // One key derivation (PBKDF2, the PKCS#12 KDF, PBKDF1, or the MAC's): real producers write 1 to 600,000
    // iterations (certtool's default), Java refuses more than 5,000,000. 10 million PBKDF2-HMAC-SHA256 iterations
    // take about 4 seconds here.
    std::int64_t iterations_per_derivation = 10'000'000;

    // All derivations together: at most this many iterations, or `iterations_per_part` times the number of
    // derivations when that is more. certtool encrypts each certificate in a part of its own at 600,000
    // iterations, so the total grows with the parts; a bundle of two parts cannot ask for more than 20 million.
    std::int64_t iterations_in_total = 20'000'000;
    std::int64_t iterations_per_part = 1'000'000;

    // scrypt (RFC 7914) costs time in proportion to N * r * p and memory in proportion to N * r. `openssl pkcs8
    // -scrypt` writes N = 16384, r = 8, p = 1 (0.14 s, 16 MiB); 2^20 units of N * r * p take about a second here.
    std::uint64_t scrypt_work = 1ULL << 20;      // N * r * p
    std::uint64_t scrypt_memory = 128ULL << 20;  // 128 * N * r bytes
    // One unit of scrypt's work costs about as much as this many PBKDF2 iterations, for the total above.
    std::int64_t iterations_per_scrypt_unit = 3;

    // Key sizes: decoding a DSA or DH key costs the cube of its size (a 65,536-bit DSA key takes minutes); the
    // largest in use are 3,072 (DSA) and 8,192 (DH) bits. RSA keys of 16,384 bits are the largest any tool makes.
    int dsa_dh_bits = 10'000;
    int rsa_bits = 16'384;

    // Safe contents nested in one another; real bundles do not nest at all.
    int nesting = 16;
};

inline constexpr WorkLimits default_work_limits{};

}  // namespace pfx
