// How much work a bundle may ask for, and the reasons for each bound.
//
// A PKCS#12 file names its own costs: iteration counts and digests of its key derivations, scrypt's parameters,
// the number of parts each derived separately, the sizes of its keys, the number of its certificates and bags. A
// file of a few kilobytes can ask for hours. Every cost is weighed in time on this machine (work/work_cost.h)
// and the whole is admitted before the work starts, against three levels:
// - quick (up to `quick_seconds`): runs anywhere;
// - long (up to `ceiling_seconds`): runs where the user sees progress and can stop it; the command line without
//   a terminal runs it too, unless the user set a bound of their own (--max-seconds);
// - beyond the ceiling: refused at once, naming the cause and the bound.
#pragma once

#include <cstdint>

namespace pfx {

struct WorkLimits {
    // Quick work ends within about five seconds here: the window shows no more than a short progress dialog for
    // it, and a script waits no longer than for a slow network copy.
    double quick_seconds = 5.0;

    // The ceiling, in seconds of one core of this machine. Real producers stay far below it: certtool encrypts
    // each certificate in a part of its own at 600,000 iterations of PBKDF2-HMAC-SHA256 (0.15 s each here), so a
    // bundle of 300 certificates asks for 45 s; Windows, OpenSSL and Java write one to three derivations of at
    // most a few hundred thousand iterations (well under a second).
    double ceiling_seconds = 120.0;

    // One key derivation on its own (PBKDF2, the PKCS#12 KDF, scrypt, or the MAC's): Java refuses more than
    // 5,000,000 iterations (1.3 s of PBKDF2-HMAC-SHA256 here) and no producer writes more than 10,000,000 (2.5 s);
    // the same count of a slower digest (SHA-512, Whirlpool) costs two to six times as much and no producer
    // writes it.
    double derivation_seconds = 3.0;

    // The parts (ContentInfos) of one bundle: the largest real bundles have a few hundred (certtool's, one per
    // certificate); each is read and held before the costs can be weighed.
    int parts = 10'000;

    // The key derivations of one bundle: certtool's one part per certificate makes a few hundred in the largest
    // real bundles; each costs its setup (fetching the algorithms) however few its iterations.
    int derivations = 10'000;

    // Memory the work may hold at once beyond the bundle's own bytes, which the program holds once or twice.
    // scrypt (RFC 7914) needs 128 * N * r bytes: `openssl pkcs8 -scrypt` writes N = 16384, r = 8 (16 MiB), and
    // OpenSSL's own decryption stops at 32 MiB. A bundle of a few kilobytes that asked for more would hold far more
    // than the program ever needs otherwise.
    std::uint64_t scrypt_memory = 32ULL << 20;
    std::uint64_t memory = 1ULL << 30;

    // Key sizes, before any decoding: the largest in use are 3,072 (DSA) and 8,192 (DH) bits, and RSA keys of
    // 16,384 bits are the largest any tool makes. Decoding a DSA or DH key computes its public key, which costs
    // the square of the prime's size times the private value's size (work/work_cost.h weighs it); a private
    // value larger than the group allows is malformed and refused before decoding, as is any other part of a key
    // larger than its modulus or prime (an RSA key's exponents and primes, a DSA or DH generator), and an RSA key
    // whose primes' sizes do not make its modulus's.
    int dsa_dh_bits = 10'000;
    int rsa_bits = 16'384;

    // Safe contents nested in one another; real bundles do not nest at all.
    int nesting = 16;

    // The clock has the last word over the estimates: work that has used more processor time than
    // `overrun_factor` times its admitted estimate plus `overrun_seconds` stops at its next check (WorkOverrun).
    // Processor time of the work's own threads, not wall time, so that a busy machine, a sanitizer build or Wine,
    // which slow everything alike, do not stop work the estimates priced rightly. A build with AddressSanitizer and the
    // Windows build (whose OpenSSL runs several times slower) are allowed ten times more; under valgrind, which slows
    // it tens of times, the clock is not read.
    double overrun_factor = 4.0;
    double overrun_seconds = 1.0;

    // Elements of one certificate or one bag, counted before either is decoded: real certificates carry up to
    // about a dozen extensions and real bags two to four attributes (a friendly name, a local key ID, a Windows
    // storage provider's name, Java's trust). Decoded, each costs around a hundred bytes of objects, so that a
    // file of tens of megabytes holding millions of tiny ones would hold gigabytes.
    int extensions = 1'000;
    int attributes = 1'000;
};

inline constexpr WorkLimits default_work_limits{};

}  // namespace pfx
