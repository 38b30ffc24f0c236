#include "work/work_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_error.h"
#include "text/text.h"
#include "work/work_pool.h"

namespace pfx {

namespace {

// Output size matters as much as speed: a derivation repeats all its iterations for each
// digest-sized block it needs.
struct DigestCost {
    const char* name;
    int size;     // output bytes
    double hmac;  // microseconds per HMAC iteration (PBKDF2, per output block)
    double kdf;   // microseconds per PKCS#12 KDF iteration, per output block
};

// Printed by bench/calibrate_costs (see the header). SHAKE has no HMAC in OpenSSL: weighed as the slowest.
constexpr DigestCost digest_costs[] = {
    {"MD4", 16, 0.301, 0.12},         {"MD5", 16, 0.398, 0.167},        {"SHA1", 20, 0.276, 0.105},
    {"SHA224", 28, 0.295, 0.112},     {"SHA256", 32, 0.286, 0.11},      {"SHA384", 48, 0.591, 0.254},
    {"SHA512", 64, 0.601, 0.252},     {"SHA512-224", 28, 0.586, 0.255}, {"SHA512-256", 32, 0.584, 0.253},
    {"SHA3-224", 28, 1.03, 0.481},    {"SHA3-256", 32, 1.02, 0.466},    {"SHA3-384", 48, 1.03, 0.475},
    {"SHA3-512", 64, 1.05, 0.461},    {"RIPEMD160", 20, 0.749, 0.339},  {"SM3", 32, 0.788, 0.369},
    {"BLAKE2s256", 32, 0.673, 0.185}, {"BLAKE2b512", 64, 0.842, 0.238}, {"WHIRLPOOL", 64, 1.71, 0.827},
    {"SHAKE128", 16, 1.71, 0.478},    {"SHAKE256", 32, 1.71, 0.476},
};
// A digest this table does not know is weighed as the slowest it knows, with the shortest output.
constexpr DigestCost unknown_digest{"", 16, 1.71, 0.827};

// ASCII letters compared without case: digest names are ASCII, and the locale must not change the answer.
bool same_ascii_name(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The four-iterator form of equal also compares lengths, so "SHA512" does not match
    // "SHA512-256".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

const DigestCost& cost_of_digest(std::string_view name)
{
    // PBES2 names the SHA-3 HMACs "id-hmacWithSHA3-256" and the like.
    constexpr std::string_view hmac_with = "hmacWith";
    if (name.starts_with("id-"))
        name.remove_prefix(3);
    if (name.size() > hmac_with.size() && same_ascii_name(name.substr(0, hmac_with.size()), hmac_with))
        name.remove_prefix(hmac_with.size());
    for (const DigestCost& known : digest_costs) {
        if (same_ascii_name(name, known.name))
            return known;
    }
    return unknown_digest;
}

// Key and IV lengths of a cipher as a bundle names it.
struct CipherLengths {
    // These defaults stand when the cipher cannot be fetched, so an unknown cipher is weighed with
    // a long key and a full IV.
    int key = 32;
    int iv = 16;
};

// Looks in the fixed table first, by exact spelling, and asks OpenSSL only for names not found
// there. The lengths serve only to count output blocks for the cost, not to set up a cipher.
CipherLengths lengths_of(const std::string& cipher)
{
    // The older schemes' own names, which OpenSSL does not fetch by.
    struct Known {
        const char* name;
        CipherLengths lengths;
    };
    static constexpr Known known[] = {
        {"RC4-128", {16, 0}},     {"RC4-40", {5, 0}},     {"DES-EDE3-CBC", {24, 8}}, {"DES-EDE-CBC", {16, 8}},
        {"RC2-128-CBC", {16, 8}}, {"RC2-40-CBC", {5, 8}}, {"RC2-64-CBC", {8, 8}},    {"DES-CBC", {8, 8}},
    };
    for (const Known& entry : known) {
        if (cipher == entry.name)
            return entry.lengths;
    }
    const ErrorMark mark;
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, cipher.c_str(), nullptr);
    CipherLengths lengths;
    if (fetched != nullptr) {
        // The key is kept to at least one byte so that a derivation always costs at least one
        // block; an IV may be absent and then adds none.
        lengths.key = std::max(EVP_CIPHER_get_key_length(fetched), 1);
        lengths.iv = std::max(EVP_CIPHER_get_iv_length(fetched), 0);
        EVP_CIPHER_free(fetched);
    }
    return lengths;
}

// Rounds up to whole digest outputs: a 32-byte key from 20-byte SHA1 takes (32 + 19) / 20 = 2
// blocks, while a missing IV takes 0.
int blocks(int bytes, int block)
{
    return bytes <= 0 ? 0 : (bytes + block - 1) / block;
}

// The fixed part of one derivation: decoding its parameters, fetching the algorithms and setting up their contexts.
constexpr double derivation_setup_microseconds = 5.5;
// scrypt's cost per unit of N * r * p (the most over its usual shapes and the largest memory allowed), and
// PBKDF1's per iteration (the slower of MD5 and SHA-1).
constexpr double scrypt_unit_microseconds = 0.463;
constexpr double pbkdf1_iteration_microseconds = 0.174;
// A byte of contents: HMAC-SHA256 and the slower decryption of AES-256-CBC and DES-EDE3-CBC.
constexpr double content_byte_microseconds = 0.041;
// A DSA or DH key's exponentiation: its fixed part and its part per prime bit squared times exponent bit. The unit
// is that of the largest keys the limits let through (a p of 10,000 bits and an exponent as long), where it is
// highest: measured 4.03e-7 there, against 2.06e-7 over the usual sizes alone (up to 8,192 bits), which priced a DH
// key of 9,999 bits with a private value of 9,998 bits at 0.26 s where its decoding took 0.40 s of one core.
constexpr double exponentiation_microseconds = 99;
constexpr double exponentiation_unit_microseconds = 5.04e-7;
// A carried certificate: an ordinary one's whole check, and each further byte of many small names (the most
// decoding per byte).
constexpr double certificate_microseconds = 10.3;
constexpr double certificate_byte_microseconds = 0.064;

std::string with_thousands(std::int64_t value)
{
    return group_thousands(value);
}

}  // namespace

double hmac_iteration_microseconds(std::string_view digest)
{
    return cost_of_digest(digest).hmac;
}

double pkcs12_kdf_iteration_microseconds(std::string_view digest)
{
    return cost_of_digest(digest).kdf;
}

double derivation_microseconds(const EncryptionInfo& scheme)
{
    const auto iterations = static_cast<double>(std::max<std::int64_t>(scheme.iterations, 1));
    if (scheme.kdf == "scrypt") {
        const double units = static_cast<double>(scheme.scrypt_n) * static_cast<double>(scheme.scrypt_r) *
                             static_cast<double>(scheme.scrypt_p);
        return derivation_setup_microseconds + units * scrypt_unit_microseconds;
    }
    const CipherLengths lengths = scheme.cipher.empty() ? CipherLengths{} : lengths_of(scheme.cipher);
    const DigestCost& digest = cost_of_digest(scheme.prf);
    if (scheme.kdf == "PBKDF2") {
        const int key = scheme.key_length > 0 ? scheme.key_length : lengths.key;
        return derivation_setup_microseconds + iterations * blocks(key, digest.size) * digest.hmac;
    }
    if (scheme.kdf == "PKCS#12 KDF") {
        const int outputs = blocks(lengths.key, digest.size) + blocks(lengths.iv, digest.size);
        return derivation_setup_microseconds + iterations * outputs * digest.kdf;
    }
    if (scheme.kdf == "PBKDF1")
        return derivation_setup_microseconds + iterations * pbkdf1_iteration_microseconds;
    // A scheme the program does not know: OpenSSL refuses it at once, or runs it as the slowest known.
    return derivation_setup_microseconds + iterations * 2 * unknown_digest.hmac;
}

double mac_derivation_microseconds(std::string_view digest, std::int64_t iterations)
{
    return derivation_setup_microseconds +
           static_cast<double>(std::max<std::int64_t>(iterations, 1)) * cost_of_digest(digest).kdf;
}

double bytes_microseconds(std::uint64_t bytes)
{
    return static_cast<double>(bytes) * content_byte_microseconds;
}

double dsa_dh_key_microseconds(int prime_bits, int exponent_bits)
{
    const double prime = std::max(prime_bits, 1);
    return exponentiation_microseconds + exponentiation_unit_microseconds * prime * prime * std::max(exponent_bits, 1);
}

double certificate_check_microseconds(std::uint64_t bytes)
{
    return certificate_microseconds + certificate_byte_microseconds * static_cast<double>(bytes);
}

std::string seconds_text(double microseconds)
{
    char text[32];
    // Rounds to a tenth, so 2,500,000 becomes "2.5 s" and anything well under 50,000 shows as "0.0
    // s".
    std::snprintf(text, sizeof text, "%.1f s", microseconds / 1e6);
    return text;
}

// The limits are copied into the object, but the progress pointer is only kept: it may be null,
// and otherwise must outlive the last admit.
WorkAdmission::WorkAdmission(const WorkLimits& limits, WorkProgress* progress) : limits_(limits), progress_(progress) {}

// Checks the parameters, then the cost, and changes the totals only once both pass, so a refused
// derivation leaves no trace in them. The cost returned is also part of the weighed sum, so the
// caller must not add it again.
double WorkAdmission::derivation(const EncryptionInfo& scheme, std::string_view what)
{
    if (scheme.kdf == "scrypt") {
        const std::uint64_t n = scheme.scrypt_n, r = scheme.scrypt_r, p = scheme.scrypt_p;
        // The zero tests come first because r is a divisor here. The bound then guarantees that
        // 128 * n * r fits in 64 bits, which the comparison below and the message rely on.
        const bool representable = n > 0 && r > 0 && p > 0 && n <= UINT64_MAX / 128 / r;
        if (!representable || 128 * n * r > limits_.scrypt_memory) {
            const std::string needs =
                representable ? ", which needs " + std::to_string((128 * n * r) >> 20) + " MiB of memory," : "";
            throw WorkRefused(std::string(what) + " asks for scrypt with N=" + std::to_string(n) + ", r=" +
                              std::to_string(r) + ", p=" + std::to_string(p) + needs + " more than this program " +
                              "allows (128*N*r at most " + std::to_string(limits_.scrypt_memory >> 20) + " MiB)");
        }
    } else if (scheme.iterations < 0) {
        throw WorkRefused(std::string(what) + " asks for an invalid or enormous number of iterations of key " +
                          "derivation");
    }
    const double cost = derivation_microseconds(scheme);
    if (cost > limits_.derivation_seconds * 1e6) {
        const std::string asked = scheme.kdf == "scrypt"
                                      ? "scrypt with N=" + std::to_string(scheme.scrypt_n) +
                                            ", r=" + std::to_string(scheme.scrypt_r) +
                                            ", p=" + std::to_string(scheme.scrypt_p)
                                      : with_thousands(scheme.iterations) + " iterations of " + scheme.kdf +
                                            (scheme.prf.empty() ? "" : " with " + scheme.prf);
        throw WorkRefused(std::string(what) + " asks for " + asked + ", about " + seconds_text(cost) +
                          " of work here, more than this program allows for one key derivation (" +
                          seconds_text(limits_.derivation_seconds * 1e6) + ")");
    }
    // Scrypt memory is taken as a maximum, not a sum: two derivations of 16 MiB each count as 16
    // MiB. The product cannot overflow, as the check above has passed.
    if (scheme.kdf == "scrypt")
        memory_ = std::max<std::uint64_t>(memory_, 128 * scheme.scrypt_n * scheme.scrypt_r);
    ++derivations_;
    // Counted with the same minimum of one as the cost. The sum and the maximum together let
    // summary tell whether all counts were equal.
    iterations_ += std::max<std::int64_t>(scheme.iterations, 1);
    most_iterations_ = std::max<std::int64_t>(most_iterations_, scheme.iterations);
    weighed_ += cost;
    largest_step_ = std::max(largest_step_, cost);
    return cost;
}

// Follows the same order as derivation, refusing before any total changes, but has no memory to
// check. With SHA256 and 2,048 iterations the cost is 15 + 2048 * 0.086, about 191 microseconds.
double WorkAdmission::mac(std::string_view digest, std::int64_t iterations, std::string_view what)
{
    if (iterations < 0) {
        throw WorkRefused(std::string(what) + " asks for an invalid or enormous number of iterations of key " +
                          "derivation");
    }
    const double cost = mac_derivation_microseconds(digest, iterations);
    if (cost > limits_.derivation_seconds * 1e6) {
        throw WorkRefused(std::string(what) + " asks for " + with_thousands(iterations) + " iterations of key " +
                          "derivation with " + std::string(digest) + ", about " + seconds_text(cost) +
                          " of work here, more than this program allows for one key derivation (" +
                          seconds_text(limits_.derivation_seconds * 1e6) + ")");
    }
    ++derivations_;
    iterations_ += std::max<std::int64_t>(iterations, 1);
    most_iterations_ = std::max<std::int64_t>(most_iterations_, iterations);
    weighed_ += cost;
    largest_step_ = std::max(largest_step_, cost);
    return cost;
}

// Only adds up; nothing is refused until admit. Memory given here is summed, and the cost does not
// raise the largest step, which comes from key derivations alone.
void WorkAdmission::add(double microseconds, std::uint64_t memory, std::int64_t certificates)
{
    weighed_ += microseconds;
    memory_ += memory;
    certificates_ += certificates;
}

std::string WorkAdmission::summary() const
{
    std::string text;
    if (derivations_ > 0) {
        text = count_of(derivations_, "key derivation", "key derivations") + " of " +
               (most_iterations_ * derivations_ == iterations_
                    ? with_thousands(most_iterations_) + " iterations" + (derivations_ > 1 ? " each" : "")
                    : "up to " + with_thousands(most_iterations_) + " iterations");
    }
    if (certificates_ > 0)
        text += (text.empty() ? "" : " and ") + count_of(certificates_, "certificate", "certificates");
    return text;
}

void WorkAdmission::admit(int threads)
{
    if (derivations_ > limits_.derivations) {
        throw WorkRefused("the bundle asks for " + with_thousands(derivations_) + " key derivations, more than this " +
                          "program allows (" + with_thousands(limits_.derivations) + ")");
    }
    const double total = admitted_ + weighed_;
    weighed_ = 0;
    // The threads the work really gets: the process's pool, or during an audit each bundle's own thread alone,
    // the others being busy with other bundles.
    const int available = static_cast<int>(WorkPool::process().available_threads());
    const double side_by_side = std::clamp(threads, 1, available);
    // Wall time: the work spread over the threads, but never less than its largest step.
    parallelism_ = total > 0 ? total / std::max(total / side_by_side, largest_step_) : 1;
    const std::string what = summary();
    if (total > limits_.ceiling_seconds * 1e6) {
        throw WorkRefused("the bundle asks for about " + seconds_text(total) + " of work here" +
                          (what.empty() ? "" : " (" + what + ")") + ", more than this program allows (" +
                          seconds_text(limits_.ceiling_seconds * 1e6) + ")");
    }
    if (memory_ > limits_.memory) {
        throw WorkRefused("the bundle asks for " + std::to_string(memory_ >> 20) + " MiB of memory, more than this " +
                          "program allows (" + std::to_string(limits_.memory >> 20) + " MiB)");
    }
    admitted_ = total;
    if (progress_ != nullptr) {
        const std::string refusal = progress_->admit({wall(total), memory_, what});
        if (!refusal.empty())
            throw WorkRefused(refusal);
    }
}

// Divides by the latest parallelism, so the same figure can convert differently after another
// admit. Before the first one the divisor is 1 and wall time equals core time.
std::int64_t WorkAdmission::wall(double microseconds) const
{
    return static_cast<std::int64_t>(std::llround(microseconds / parallelism_));
}

}  // namespace pfx
