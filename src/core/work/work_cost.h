// What the steps of opening and making a bundle cost on this machine, and the admission of a bundle's whole work
// against WorkLimits before any of it starts.
//
// Costs are in microseconds of one core. The figures are fixed, never measured at start, so that a refusal does
// not change from one run to the next: bench/calibrate_costs measures each the way the table defines it (thread
// CPU time, the least of nine runs, and the least of three such programs run on a shared machine, pinned to one
// core: `taskset -c 0 build/default/bench/calibrate_costs --runs 9`) and prints the figures with a margin of 1.25
// applied, as they stand here: key derivations by digest and output length, scrypt by N * r * p, the modular
// exponentiation that decoding a DSA or DH key costs, and certificate decoding by size. Measured on one core of
// an AMD EPYC (a virtual machine of 15 cores, other builds running). They are estimates for a progress bar and a limit,
// not promises: a faster machine finishes early, a slower one late. The margin keeps the estimates from being too low
// on a slower machine, and the overrun clock (WorkLimits::overrun_factor) allows four times more; a wider margin would
// refuse what real producers write (10,000,000 iterations of PBKDF2-HMAC-SHA256 must stay below the 3 s one derivation
// may take).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/pbe_params.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx {

// One iteration of HMAC with `digest` (as OpenSSL names it, "SHA256", or as PBES2 names its PRF,
// "hmacWithSHA256"), which PBKDF2 runs once per iteration and output block.
[[nodiscard]] double hmac_iteration_microseconds(std::string_view digest);

// One iteration of the PKCS#12 key derivation (RFC 7292, appendix B) with `digest`, per output block.
[[nodiscard]] double pkcs12_kdf_iteration_microseconds(std::string_view digest);

// One key derivation under `scheme` (PBES2 with PBKDF2 or scrypt, a PKCS#12 or PKCS#5 v1 scheme), key and IV
// together. Unknown digests and ciphers are weighed as the slowest known.
[[nodiscard]] double derivation_microseconds(const EncryptionInfo& scheme);

// The MAC's key derivation: the PKCS#12 KDF with `digest`, one output block per iteration.
[[nodiscard]] double mac_derivation_microseconds(std::string_view digest, std::int64_t iterations);

// Hashing, decrypting or encoding `bytes` bytes of a bundle's contents.
[[nodiscard]] double bytes_microseconds(std::uint64_t bytes);

// Decoding a private key: a DSA or DH key computes its public value, a modular exponentiation costing the square
// of the prime's bits times the private value's bits; the other kinds cost little.
[[nodiscard]] double dsa_dh_key_microseconds(int prime_bits, int exponent_bits);
inline constexpr double other_key_microseconds = 500;

// Checking a carried certificate (decoding it without its public key) of `bytes` bytes.
[[nodiscard]] double certificate_check_microseconds(std::uint64_t bytes);
// Decoding a certificate with its public key and comparing it with the private key, where the encodings alone do
// not settle whether it is the key's (PublicKeyMatcher): a point decompression on the largest curves.
inline constexpr double certificate_match_microseconds = 228;
// Taking one bag of a bundle apart; an empty one, or a level of nesting, costs less.
inline constexpr double bag_microseconds = 1.34;
inline constexpr double empty_bag_microseconds = 0.0491;

// The work of one operation, weighed step by step and admitted against WorkLimits before any of it starts.
// Each step is weighed as it becomes known; admit() then checks the whole and tells the front end, which may
// decline. More work can be weighed and admitted later (the contents of encrypted parts), each time against the
// whole. Every refusal throws WorkRefused, whose text names the cause and the bound.
class WorkAdmission {
public:
    WorkAdmission(const WorkLimits& limits, WorkProgress* progress);

    // One key derivation under `scheme` or of the MAC, `what` naming it for messages ("the integrity MAC"):
    // refused at once when it alone costs more than one derivation may, or asks for more memory than allowed.
    // Returns its cost.
    double derivation(const EncryptionInfo& scheme, std::string_view what);
    double mac(std::string_view digest, std::int64_t iterations, std::string_view what);

    // Any other step; `certificates` and `keys` count what it covers, for the summary.
    void add(double microseconds, std::uint64_t memory = 0, std::int64_t certificates = 0);

    // Admits everything weighed so far: refused when the whole costs more than the ceiling or holds more memory
    // than allowed, or when `progress` declines it. Told to `progress` as an estimate of wall time: work that runs
    // side by side on `threads` threads counts once per thread, of as many threads as the process's work pool
    // gives it (WorkPool::available_threads: one for a bundle among an audit's).
    void admit(int threads = 1);

    // Everything weighed and not yet admitted, in microseconds of one core.
    double weighed() const { return weighed_; }

    // Everything admitted so far, in microseconds of one core, and the same as wall time (see admit()).
    double admitted() const { return admitted_; }
    [[nodiscard]] std::int64_t wall(double microseconds) const;

    const WorkLimits& limits() const { return limits_; }

private:
    [[nodiscard]] std::string summary() const;

    WorkLimits limits_;
    WorkProgress* progress_;
    double weighed_ = 0;
    double admitted_ = 0;
    double largest_step_ = 0;
    std::uint64_t memory_ = 0;
    std::int64_t derivations_ = 0;
    std::int64_t iterations_ = 0;
    std::int64_t most_iterations_ = 0;
    std::int64_t certificates_ = 0;
    double parallelism_ = 1;
};

// Seconds with one decimal for messages ("about 2.5 s").
[[nodiscard]] std::string seconds_text(double microseconds);

}  // namespace pfx
