// Measures each figure of the cost table in src/core/work/work_cost.cpp (and the constants of work_cost.h) the way
// the table defines it, in microseconds of one core per unit of work, and prints the table's figures regenerated
// from the measurements:
//
//   taskset -c 0 build/default/bench/calibrate_costs [--runs N]
//
// Each figure is the thread's own CPU time (CLOCK_THREAD_CPUTIME_ID), the least of N runs (7 unless told; the
// least, since a run only ever gets slower when the machine is busy). Pin it to one core; on a shared machine run
// it several times and take the least of each figure over the programs.
//
// The program itself never measures anything at start-up, so that a refusal does not change from run to run: the
// table holds fixed figures, each the measured one times `margin` (1.25), rounded up to three digits. The margin
// keeps the estimates from being too low on a machine somewhat slower than the one measured; the overrun clock
// (WorkLimits::overrun_factor, four times the estimate) covers far slower ones. It cannot be much wider: the
// limits of work_limits.h are seconds of this table, and 10,000,000 iterations of PBKDF2-HMAC-SHA256 (the most
// any producer writes) must stay below the 3 s that one derivation may take.
//
// Printed in three parts: the digests (PBKDF2's HMAC and the PKCS#12 KDF per iteration and output block), the
// other constants by their names in work_cost.cpp/.h, and the digest table's lines ready to paste.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/crypto_providers.h"
#include "fixtures.h"
#include "x509/certificate.h"

namespace {

constexpr double margin = 1.25;
int runs = 7;

double thread_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Microseconds per unit of `work`, which does `units` units and returns false when it fails: the least of the runs.
// Nothing when it fails.
std::optional<double> per_unit(double units, const std::function<bool()>& work)
{
    if (!work())  // also warms the caches and fetches the algorithms
        return std::nullopt;
    double best = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run) {
        const double start = thread_seconds();
        if (!work())
            return std::nullopt;
        best = std::min(best, thread_seconds() - start);
    }
    return best * 1e6 / units;
}

// A figure for the table: the measurement times the margin, with three significant digits.
double figure(double measured)
{
    const double value = measured * margin;
    if (value <= 0)
        return 0;
    const double scale = std::pow(10.0, std::floor(std::log10(value)) - 2);
    return std::ceil(value / scale) * scale;
}

const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char password[] = "calibration";

struct Digest {
    const char* name;
    std::optional<double> hmac;
    std::optional<double> kdf;
    int size = 0;
};

Digest measure_digest(const char* name)
{
    Digest result{name, std::nullopt, std::nullopt};
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr)
        return result;
    result.size = EVP_MD_get_size(md);
    std::vector<unsigned char> out(static_cast<std::size_t>(std::max(result.size, 1)));
    constexpr int iterations = 100'000;
    // PBKDF2 with one output block: one HMAC per iteration.
    result.hmac = per_unit(iterations, [&] {
        return PKCS5_PBKDF2_HMAC(password, sizeof password - 1, salt, sizeof salt, iterations, md,
                                 static_cast<int>(out.size()), out.data()) == 1;
    });
    // The PKCS#12 KDF with one output block.
    result.kdf = per_unit(iterations, [&] {
        return PKCS12_key_gen_utf8_ex(password, sizeof password - 1, const_cast<unsigned char*>(salt), sizeof salt,
                                      PKCS12_KEY_ID, iterations, static_cast<int>(out.size()), out.data(), md, nullptr,
                                      nullptr) == 1;
    });
    EVP_MD_free(md);
    return result;
}

// One derivation's fixed part: a PBES2 decryption (AES-256-CBC under PBKDF2-HMAC-SHA256) of one iteration, its
// parameters decoded, the algorithms fetched and the cipher's context set up.
std::optional<double> derivation_setup()
{
    X509_ALGOR* scheme = PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), 1, const_cast<unsigned char*>(salt), sizeof salt,
                                              nullptr, NID_hmacWithSHA256, nullptr);
    if (scheme == nullptr)
        return std::nullopt;
    const unsigned char block[16] = {};
    constexpr int count = 1'000;
    const std::optional<double> cost = per_unit(count, [&] {
        for (int i = 0; i < count; ++i) {
            unsigned char* out = nullptr;
            int length = 0;
            if (PKCS12_pbe_crypt_ex(scheme, password, sizeof password - 1, block, sizeof block, &out, &length, 1,
                                    nullptr, nullptr) == nullptr)
                return false;
            OPENSSL_free(out);
        }
        return true;
    });
    X509_ALGOR_free(scheme);
    return cost;
}

// scrypt per unit of N * r * p: the most over `openssl pkcs8 -scrypt`'s N = 16384, r = 8, p = 1, the largest memory
// allowed (N = 32768, r = 8: 32 MiB, where the cache helps least) and a small N with a large p.
std::optional<double> scrypt_unit()
{
    std::optional<double> most;
    for (const auto& [n, r, p] :
         {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{16384, 8, 1}, {32768, 8, 1}, {1024, 8, 16}}) {
        const std::optional<double> cost = per_unit(static_cast<double>(n * r * p), [&] {
            unsigned char key[32];
            return EVP_PBE_scrypt(password, sizeof password - 1, salt, sizeof salt, n, r, p, 64ULL << 20, key,
                                  sizeof key) == 1;
        });
        if (cost)
            most = std::max(most.value_or(0), *cost);
    }
    return most;
}

// PBKDF1 hashes its last output once per iteration: the slower of its two digests, MD5 and SHA-1.
std::optional<double> pbkdf1_iteration()
{
    std::optional<double> slowest;
    for (const char* name : {"MD5", "SHA1"}) {
        EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        constexpr int iterations = 20'000;
        const std::optional<double> cost = per_unit(iterations, [&] {
            unsigned char value[EVP_MAX_MD_SIZE] = {};
            unsigned int length = 16;
            for (int i = 0; i < iterations; ++i) {
                if (EVP_DigestInit_ex(context, md, nullptr) != 1 || EVP_DigestUpdate(context, value, length) != 1 ||
                    EVP_DigestFinal_ex(context, value, &length) != 1)
                    return false;
            }
            return true;
        });
        EVP_MD_CTX_free(context);
        EVP_MD_free(md);
        if (cost)
            slowest = std::max(slowest.value_or(0), *cost);
    }
    return slowest;
}

// A byte of a bundle's contents: authenticated by the MAC (HMAC-SHA256) and decrypted, by the slower of AES-256-CBC
// (today's default) and DES-EDE3-CBC (what older Windows and OpenSSL write, several times slower); written, the
// same in reverse.
std::optional<double> content_byte()
{
    constexpr std::size_t size = 1 << 20;
    std::vector<unsigned char> data(size, 0x5a), out(size + 32);
    unsigned char key[32] = {}, iv[16] = {};
    const std::optional<double> hashing = per_unit(static_cast<double>(size), [&] {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_length = 0;
        return HMAC(EVP_sha256(), key, sizeof key, data.data(), data.size(), mac, &mac_length) != nullptr;
    });
    std::optional<double> decrypting;
    for (const char* name : {"AES-256-CBC", "DES-EDE3-CBC"}) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        const std::optional<double> cost = per_unit(static_cast<double>(size), [&] {
            int length = 0;
            return cipher != nullptr && EVP_DecryptInit_ex2(context, cipher, key, iv, nullptr) == 1 &&
                   EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                   EVP_DecryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())) == 1;
        });
        EVP_CIPHER_CTX_free(context);
        EVP_CIPHER_free(cipher);
        if (cost)
            decrypting = std::max(decrypting.value_or(0), *cost);
    }
    if (!hashing || !decrypting)
        return std::nullopt;
    return *hashing + *decrypting;
}

// Decoding a DSA or DH key computes g^x mod p: the fixed part (a 2-bit exponent) and the part per p^2 * x bits, the
// largest over the usual sizes and the largest the limits let through (a p of 10,000 bits, with a short exponent and
// with one as long as p): per p^2 * x bit, one of 10,000 bits costs about twice what the usual sizes do.
struct ModularExponentiation {
    std::optional<double> fixed;
    std::optional<double> per_square_bit;
};

ModularExponentiation dsa_dh_key()
{
    ModularExponentiation result;
    BN_CTX* context = BN_CTX_new();
    const auto power = [&](int prime_bits, int exponent_bits) {
        BIGNUM* p = BN_new();
        BIGNUM* g = BN_new();
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        // A fixed odd modulus of the size; the cost of Montgomery exponentiation does not depend on its primality.
        std::optional<double> cost;
        if (BN_rand(p, prime_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1 &&
            BN_rand(x, exponent_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 && BN_set_word(g, 2) == 1) {
            BN_set_flags(x, BN_FLG_CONSTTIME);
            cost = per_unit(1, [&] { return BN_mod_exp(y, g, x, p, context) == 1; });
        }
        BN_free(y);
        BN_free(x);
        BN_free(g);
        BN_free(p);
        return cost;
    };
    result.fixed = power(2048, 2);
    for (const auto& [prime_bits, exponent_bits] : {std::pair{1024, 160},
                                                    {2048, 224},
                                                    {2048, 256},
                                                    {3072, 256},
                                                    {4096, 4096},
                                                    {8192, 512},
                                                    {10000, 256},
                                                    {10000, 10000}}) {
        const std::optional<double> cost = power(prime_bits, exponent_bits);
        if (!cost)
            continue;
        const double unit = std::max(0.0, *cost - result.fixed.value_or(0)) /
                            (static_cast<double>(prime_bits) * prime_bits * exponent_bits);
        result.per_square_bit = std::max(result.per_square_bit.value_or(0), unit);
    }
    BN_CTX_free(context);
    return result;
}

std::string der_of(const std::function<int(unsigned char**)>& encode)
{
    const int length = encode(nullptr);
    if (length <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(length), '\0');
    auto* at = reinterpret_cast<unsigned char*>(bytes.data());
    encode(&at);
    return bytes;
}

// Decoding an RSA or EC private key from its PKCS#8 form: the slowest of RSA-4096 (whose decoding checks nothing
// costly) and P-521.
std::optional<double> other_key()
{
    std::optional<double> slowest;
    EVP_PKEY* keys[] = {EVP_RSA_gen(4096), EVP_EC_gen("P-521")};
    for (EVP_PKEY* key : keys) {
        if (key == nullptr)
            continue;
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        const std::string der = der_of([&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(info, out); });
        PKCS8_PRIV_KEY_INFO_free(info);
        const std::optional<double> cost = per_unit(1, [&] {
            const auto* at = reinterpret_cast<const unsigned char*>(der.data());
            PKCS8_PRIV_KEY_INFO* decoded = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
            EVP_PKEY* opened = decoded != nullptr ? EVP_PKCS82PKEY(decoded) : nullptr;
            const bool ok = opened != nullptr;
            EVP_PKEY_free(opened);
            PKCS8_PRIV_KEY_INFO_free(decoded);
            return ok;
        });
        if (cost)
            slowest = std::max(slowest.value_or(0), *cost);
    }
    for (EVP_PKEY* key : keys)
        EVP_PKEY_free(key);
    return slowest;
}

// A certificate for `key` whose subject has `names` more attributes: small elements, each decoded and its name
// canonicalised, the most decoding per byte a certificate's bytes can ask (an extension's contents stay bytes).
X509* certificate_with_names(EVP_PKEY* key, int names)
{
    X509* certificate = pfx::test::make_certificate("calibration", key).release();
    if (names > 0) {
        X509_NAME* name = X509_get_subject_name(certificate);
        for (int i = 0; i < names; ++i) {
            const std::string unit = "u" + std::to_string(i);
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(unit.c_str()),
                                       -1, -1, 0);
        }
        X509_sign(certificate, key, EVP_sha256());
    }
    return certificate;
}

// Checking a carried certificate as the walk does: its extensions counted, decoded without its public key, encoded
// again. An ordinary one gives the fixed part, one of many names what each further byte costs.
struct CertificateCheck {
    std::optional<double> fixed;
    std::optional<double> per_byte;
};

CertificateCheck certificate_check()
{
    CertificateCheck result;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    std::optional<double> small_cost, large_cost;
    std::size_t small_size = 0, large_size = 0;
    for (const int names : {0, 2'000}) {
        X509* certificate = certificate_with_names(key, names);
        const std::string der = der_of([&](unsigned char** out) { return i2d_X509(certificate, out); });
        X509_free(certificate);
        const pfx::der::Bytes bytes(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        const std::optional<double> cost = per_unit(1, [&] {
            if (pfx::extension_count(bytes) < 0)
                return false;
            const pfx::X509Ptr decoded = pfx::decode_carried_certificate(bytes);
            return decoded && i2d_X509(decoded.get(), nullptr) == static_cast<int>(der.size());
        });
        (names == 0 ? small_cost : large_cost) = cost;
        (names == 0 ? small_size : large_size) = der.size();
    }
    EVP_PKEY_free(key);
    if (small_cost && large_cost && large_size > small_size) {
        result.per_byte = std::max(0.0, *large_cost - *small_cost) / static_cast<double>(large_size - small_size);
        // The fixed part is the whole of an ordinary certificate's cost, its bytes priced again on top.
        result.fixed = *small_cost;
    }
    return result;
}

// Matching a certificate with a key where the encodings do not settle it: the certificate decoded with its public
// key, a compressed P-521 point, and compared with the key.
std::optional<double> certificate_match()
{
    EVP_PKEY* key = EVP_EC_gen("P-521");
    if (key == nullptr)
        return std::nullopt;
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    X509* certificate = pfx::test::make_certificate("calibration", key).release();
    const std::string der = der_of([&](unsigned char** out) { return i2d_X509(certificate, out); });
    X509_free(certificate);
    const std::optional<double> cost = per_unit(1, [&] {
        const auto* at = reinterpret_cast<const unsigned char*>(der.data());
        X509* decoded = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
        const bool ok = decoded != nullptr && EVP_PKEY_eq(X509_get0_pubkey(decoded), key) == 1;
        X509_free(decoded);
        return ok;
    });
    EVP_PKEY_free(key);
    return cost;
}

// Taking one bag apart (a certificate bag with a friendly name and a key ID, its certificate left as bytes), and an
// empty SEQUENCE, as a bag or a level of nesting without contents costs.
struct BagCost {
    std::optional<double> bag;
    std::optional<double> empty;
};

BagCost bags()
{
    BagCost result;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = pfx::test::make_certificate("calibration", key).release();
    const pfx::SafeBagPtr bag = pfx::test::certificate_bag(certificate, "calibration");
    PKCS12_add_localkeyid(bag.get(), const_cast<unsigned char*>(salt), sizeof salt);
    const std::string der = der_of([&](unsigned char** out) { return i2d_PKCS12_SAFEBAG(bag.get(), out); });
    X509_free(certificate);
    EVP_PKEY_free(key);
    constexpr int count = 1'000;
    result.bag = per_unit(count, [&] {
        for (int i = 0; i < count; ++i) {
            const auto* at = reinterpret_cast<const unsigned char*>(der.data());
            PKCS12_SAFEBAG* decoded = d2i_PKCS12_SAFEBAG(nullptr, &at, static_cast<long>(der.size()));
            if (decoded == nullptr)
                return false;
            PKCS12_SAFEBAG_free(decoded);
        }
        return true;
    });
    const unsigned char empty[] = {0x30, 0x00};
    result.empty = per_unit(count, [&] {
        for (int i = 0; i < count; ++i) {
            const unsigned char* at = empty;
            STACK_OF(PKCS12_SAFEBAG)* decoded = reinterpret_cast<STACK_OF(PKCS12_SAFEBAG)*>(
                ASN1_item_d2i(nullptr, &at, sizeof empty, ASN1_ITEM_rptr(PKCS12_SAFEBAGS)));
            if (decoded == nullptr)
                return false;
            sk_PKCS12_SAFEBAG_pop_free(decoded, PKCS12_SAFEBAG_free);
        }
        return true;
    });
    return result;
}

std::string shown(const std::optional<double>& value, const char* format = "%.4g")
{
    if (!value)
        return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

void print(const char* name, const std::optional<double>& measured, const char* unit)
{
    std::printf("%-34s %12s  -> table %10s   (%s)\n", name, shown(measured).c_str(),
                measured ? shown(figure(*measured)).c_str() : "n/a", unit);
}

}  // namespace

int main(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: calibrate_costs [--runs N]\n");
            return 2;
        }
    }
    pfx::load_crypto_providers();
    std::printf("Microseconds of one core per unit (thread CPU time, least of %d runs); table = measured x %.1f\n\n",
                runs, margin);

    static const char* const digests[] = {"MD4",        "MD5",        "SHA1",       "SHA224",     "SHA256",
                                          "SHA384",     "SHA512",     "SHA512-224", "SHA512-256", "SHA3-224",
                                          "SHA3-256",   "SHA3-384",   "SHA3-512",   "RIPEMD160",  "SM3",
                                          "BLAKE2s256", "BLAKE2b512", "WHIRLPOOL",  "SHAKE128",   "SHAKE256"};
    std::vector<Digest> measured;
    std::printf("%-12s %10s %10s   (per iteration and output block)\n", "digest", "hmac", "kdf");
    for (const char* name : digests) {
        measured.push_back(measure_digest(name));
        const Digest& digest = measured.back();
        std::printf("%-12s %10s %10s\n", name, shown(digest.hmac).c_str(), shown(digest.kdf).c_str());
        std::fflush(stdout);
    }
    std::printf("\n");

    print("derivation_setup_microseconds", derivation_setup(), "per derivation");
    print("scrypt_unit_microseconds", scrypt_unit(), "per unit of N*r*p");
    print("pbkdf1_iteration_microseconds", pbkdf1_iteration(), "per iteration");
    print("bytes_microseconds", content_byte(), "per byte");
    const ModularExponentiation power = dsa_dh_key();
    print("dsa_dh_key_microseconds fixed", power.fixed, "per key");
    std::printf("%-34s %12s  -> table %10s   (per prime bit^2 * exponent bit)\n", "dsa_dh_key_microseconds unit",
                shown(power.per_square_bit).c_str(),
                power.per_square_bit ? shown(figure(*power.per_square_bit)).c_str() : "n/a");
    print("other_key_microseconds", other_key(), "per key");
    const CertificateCheck check = certificate_check();
    print("certificate_check_microseconds fixed", check.fixed, "per certificate");
    print("certificate_check_microseconds byte", check.per_byte, "per byte");
    print("certificate_match_microseconds", certificate_match(), "per certificate");
    const BagCost bag = bags();
    print("bag_microseconds", bag.bag, "per bag");
    print("empty_bag_microseconds", bag.empty, "per empty bag or level");

    // The table's lines: a digest the library cannot run (an HMAC or KDF over an XOF) keeps the slowest figure
    // that was measured, as the table weighs an unknown digest.
    double slowest_hmac = 0, slowest_kdf = 0;
    for (const Digest& digest : measured) {
        slowest_hmac = std::max(slowest_hmac, digest.hmac.value_or(0));
        slowest_kdf = std::max(slowest_kdf, digest.kdf.value_or(0));
    }
    std::printf("\nconstexpr DigestCost digest_costs[] = {\n");
    for (const Digest& digest : measured) {
        if (digest.size == 0)
            continue;
        std::printf("    {\"%s\", %d, %s, %s},%s\n", digest.name, digest.size,
                    shown(figure(digest.hmac.value_or(slowest_hmac)), "%.3g").c_str(),
                    shown(figure(digest.kdf.value_or(slowest_kdf)), "%.3g").c_str(),
                    digest.hmac && digest.kdf ? "" : "  // not run here: weighed as the slowest");
    }
    std::printf("};\nconstexpr DigestCost unknown_digest{\"\", 16, %s, %s};\n",
                shown(figure(slowest_hmac), "%.3g").c_str(), shown(figure(slowest_kdf), "%.3g").c_str());
    return 0;
}
