// Writes the hostile shapes (tests/support/hostile_shapes.h) at full size into a folder, for bench/hostile.sh, with
// manifest.tsv: one line per run of the command-line program (a shape may be run several ways), saying the
// password to give (or "-" for --no-password), the command, the CPU seconds it must end within (about a second for a
// refusal; bench/hostile.sh lets a run that goes ahead take the program's own estimate where that is more), the peak
// memory it must stay within (2 x input + 64 MiB), and the outcomes a correct program may give ("refused" alone where
// a refusal is the only right answer). Lines whose command is "openssl" ask for `openssl pkcs12` on the same file,
// for comparison. The shapes of many items fill the input cap (64 MiB) as far as they can.
//
//   make_hostile_bundles OUTPUT_FOLDER
//
// Making them takes a few minutes: the MACs and keys at 10,000,000 iterations and the 100 parts of 1,000,000 are
// derived for real, once each.
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/crypto_providers.h"
#include "files/file_io.h"
#include "fixtures.h"
#include "hostile_shapes.h"

namespace {

using pfx::test::Protection;

class Catalogue {
public:
    explicit Catalogue(std::filesystem::path folder) : folder_(std::move(folder)), manifest_(folder_ / "manifest.tsv")
    {
        if (!manifest_)
            throw std::runtime_error("cannot write the manifest in " + folder_.string());
        manifest_ << "shape\tfile\tsize\tpassword\tcommand\tcpu_seconds\tmemory_mb\texpect\tabout\n";
    }

    // Writes `der` as `file` and notes its size for the runs that follow.
    void shape(const std::string& file, const std::string& der)
    {
        if (der.size() > pfx::max_input_size)
            throw std::runtime_error(file + " is larger than the input cap");
        pfx::test::write_bytes(folder_ / file, der);
        file_ = file;
        size_ = der.size();
        std::fprintf(stderr, "made %s (%zu bytes)\n", file.c_str(), size_);
    }

    // One run of the last shape written. `password` is "-" for none.
    void run(const std::string& name, std::string_view password, const std::string& command, int cpu_seconds,
             const std::string& expect, const std::string& about)
    {
        const std::size_t memory_mb = (2 * size_ + (1u << 20) - 1) / (1u << 20) + 64;
        manifest_ << name << '\t' << file_ << '\t' << size_ << '\t' << password << '\t' << command << '\t'
                  << cpu_seconds << '\t' << memory_mb << '\t' << expect << '\t' << about << '\n';
    }

    // `openssl pkcs12` on the last shape written, to compare with.
    void compare(const std::string& name, std::string_view password)
    {
        run(name, password, "openssl", 0, "-", "openssl pkcs12 -nodes, for comparison");
    }

private:
    std::filesystem::path folder_;
    std::ofstream manifest_;
    std::string file_;
    std::size_t size_ = 0;
};

// The largest count for which `make` stays within the input cap, less a margin for the few bytes of lengths that
// grow with the whole: every shape here grows by the same number of bytes per item.
int count_to_fill(const std::function<std::string(int)>& make)
{
    const double small = static_cast<double>(make(1000).size());
    const double per_item = (static_cast<double>(make(2000).size()) - small) / 1000;
    const double room = static_cast<double>(pfx::max_input_size - 64 * 1024) - (small - 1000 * per_item);
    return static_cast<int>(room / per_item);
}

// Whether OpenSSL here makes `protection` (a digest or cipher may be missing): a small key under it.
bool made_here(Protection protection)
{
    protection.iterations = 1;
    try {
        pfx::test::encrypt("x", protection, pfx::test::hostile_password);
        return true;
    } catch (const std::runtime_error&) {
        ERR_clear_error();
        return false;
    }
}

void make_all(Catalogue& catalogue)
{
    using namespace pfx::test;
    const std::string password(hostile_password);
    const std::string wrong(wrong_password);
    const std::string fails = "fails|refused";
    const std::string opens = "opens|refused";

    // Keys whose decoding costs the cube of their size, or the length of an exponent no real key has.
    catalogue.shape("dsa-q256-x65536.p12", dsa_key_bundle(9999, 256, 65536));
    catalogue.run("dsa-q256-x65536", "-", "pem", 1, "refused", "DSA, p 9999 bits, exponent 2^16 bits > q");
    catalogue.shape("dsa-q256-x1048576.p12", dsa_key_bundle(9999, 256, 1 << 20));
    catalogue.run("dsa-q256-x1048576", "-", "pem", 1, "refused", "DSA, p 9999 bits, exponent 2^20 bits > q");
    catalogue.run("dsa-q256-x1048576-info", "-", "info", 1, "refused", "the same, info");
    catalogue.shape("dh-x65536.p12", dh_key_bundle(9999, 65536));
    catalogue.run("dh-x65536", "-", "pem", 1, "refused", "DH, p 9999 bits, exponent 2^16 bits > p");
    catalogue.shape("dh-x1048576.p12", dh_key_bundle(9999, 1 << 20));
    catalogue.run("dh-x1048576", "-", "pem", 1, "refused", "DH, p 9999 bits, exponent 2^20 bits > p");
    catalogue.shape("rsa-n4096-d1048576.p12", rsa_key_bundle(4096, 1 << 20));
    catalogue.run("rsa-n4096-d1048576", "-", "pem", 1, "opens|fails|refused", "RSA, exponent 2^20 bits > n");
    catalogue.shape("dsa-q9998-x9997.p12", dsa_key_bundle(9999, 9998, 9997));
    catalogue.run("dsa-q9998-x9997", "-", "pem", 1, "refused", "DSA, p 9999 bits, q 9998 bits: no standard q");
    catalogue.shape("dh-x9998.p12", dh_key_bundle(9999, 9998));
    catalogue.run("dh-x9998", "-", "pem", 5, opens, "DH, p 9999 bits, exponent < p, large");

    // Keys in other than their standard shapes, certificates whose keys lie on curves that are not named, and
    // elements by the million in few bytes.
    catalogue.shape("ec-unnamed-curve.p12", explicit_curve_key_bundle(false));
    catalogue.run("ec-unnamed-curve", "-", "pem", 1, "refused", "EC key on explicit parameters of no named curve");
    catalogue.shape("ec-explicit-p256.p12", explicit_curve_key_bundle(true));
    catalogue.run("ec-explicit-p256", "-", "pem", 1, "opens", "EC key on P-256 written out");
    catalogue.shape("certificates-1000-unnamed-curve.p12", explicit_curve_certificates_bundle(1000, false));
    catalogue.run("certificates-1000-unnamed-curve", password, "pem", 2, opens,
                  "P-256 key after 1,000 certificates on a curve that is not named");
    const int ber_parts = count_to_fill([](int count) { return ber_parts_bundle(count); });
    catalogue.shape("ber-parts-" + std::to_string(ber_parts) + ".p12", ber_parts_bundle(ber_parts));
    catalogue.run("ber-parts", "-", "pem", 1, "refused", "empty parts in a BER AuthenticatedSafe to the cap");
    const int attributes = count_to_fill([](int count) { return many_attributes_bundle(count); });
    catalogue.shape("attributes-" + std::to_string(attributes) + ".p12", many_attributes_bundle(attributes));
    catalogue.run("attributes", "-", "pem", 1, "refused", "attributes of one bag to the cap");
    catalogue.shape("extensions-100000.p12", many_extensions_bundle(100'000));
    catalogue.run("extensions", "-", "pem", 1, "refused", "100,000 extensions of one certificate");

    // Derivations by the part, without a MAC to stop a wrong password first.
    catalogue.shape("parts-100-x1000000.p12", encrypted_parts_bundle(100, 1'000'000, 100));
    catalogue.run("parts-100-x1000000", password, "pem", 5, opens, "100 parts of 1,000,000, no MAC");
    catalogue.shape("parts-100-x1000000-second-fails.p12", encrypted_parts_bundle(100, 1'000'000, 1));
    catalogue.run("parts-100-second-fails", password, "pem", 3, fails, "the same, the second part fails");
    catalogue.run("parts-100-second-fails-wrong-password", wrong, "pem", 3, fails,
                  "the same, wrong password: every part fails");
    catalogue.shape("parts-10000-x1000000.p12", encrypted_parts_bundle(10000, 1'000'000, 1));
    catalogue.run("parts-10000-x1000000", password, "pem", 5, "refused", "10,000 parts of 1,000,000, no MAC");
    const int cheap_parts = count_to_fill([](int count) { return encrypted_parts_bundle(count, 1, count); });
    catalogue.shape("parts-" + std::to_string(cheap_parts) + "-x1.p12",
                    encrypted_parts_bundle(cheap_parts, 1, cheap_parts));
    catalogue.run("parts-" + std::to_string(cheap_parts) + "-x1", password, "pem", 5, opens,
                  "parts of 1 iteration to the cap, no MAC");
    catalogue.compare("parts-" + std::to_string(cheap_parts) + "-x1-openssl", password);

    // MACs at the most iterations a derivation may have, under digests of every speed.
    for (const char* digest :
         {"whirlpool", "SHA512", "SHA256", "SHA1", "MD5", "SHA3-512", "BLAKE2b512", "SM3", "MD4", "RIPEMD160"}) {
        const pfx::OpenSslPtr<EVP_MD, EVP_MD_free> fetched(EVP_MD_fetch(nullptr, digest, nullptr));
        ERR_clear_error();
        if (!fetched) {
            std::fprintf(stderr, "skipped: OpenSSL here has no %s\n", digest);
            continue;
        }
        const std::string name = "mac-" + std::string(digest) + "-x10000000";
        catalogue.shape(name + ".p12", mac_bundle(digest, 10'000'000));
        catalogue.run(name + "-wrong-password", wrong, "pem", 5, fails, std::string(digest) + " MAC, wrong password");
        if (std::string_view(digest) == "whirlpool")
            catalogue.run(name, password, "pem", 5, opens, "whirlpool MAC, the password");
    }

    // Shrouded keys at the most a derivation may have, under PRFs of every speed.
    struct Key {
        const char* name;
        Protection protection;
    };
    const Protection pkcs12_3des{.scheme = Protection::Scheme::pkcs12,
                                 .cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                 .iterations = 10'000'000};
    for (const Key& key : {Key{"pbkdf2-sha512", {.prf = NID_hmacWithSHA512, .iterations = 10'000'000}},
                           Key{"pbkdf2-sha256", {.prf = NID_hmacWithSHA256, .iterations = 10'000'000}},
                           Key{"pbkdf2-sha1", {.prf = NID_hmacWithSHA1, .iterations = 10'000'000}},
                           Key{"pbkdf2-sha3-512", {.prf = NID_hmac_sha3_512, .iterations = 10'000'000}},
                           Key{"pkcs12-3des", pkcs12_3des}}) {
        if (!made_here(key.protection)) {
            std::fprintf(stderr, "skipped: OpenSSL here does not make %s\n", key.name);
            continue;
        }
        const std::string name = "key-" + std::string(key.name) + "-x10000000";
        catalogue.shape(name + ".p12", shrouded_key_bundle(key.protection));
        catalogue.run(name, password, "pem", 5, opens, std::string("shrouded key, ") + key.name);
    }
    // scrypt at the work bound (N*r*p = 2^20) three ways, and at the memory bound too (128*N*r = 128 MiB), which
    // OpenSSL's own decryption refuses (it allows 32 MiB): that one is declared only. (scrypt asks N < 2^(16 r).)
    struct Scrypt {
        std::uint64_t n, r, p;
        bool decryptable;
    };
    for (const Scrypt& scrypt : {Scrypt{16384, 8, 8, true}, Scrypt{65536, 2, 8, true}, Scrypt{1024, 1, 1024, true},
                                 Scrypt{131072, 8, 1, false}}) {
        const std::string name = "key-scrypt-n" + std::to_string(scrypt.n) + "-r" + std::to_string(scrypt.r) + "-p" +
                                 std::to_string(scrypt.p);
        catalogue.shape(name + ".p12", shrouded_key_bundle({.scheme = Protection::Scheme::scrypt,
                                                            .scrypt_n = scrypt.n,
                                                            .scrypt_r = scrypt.r,
                                                            .scrypt_p = scrypt.p,
                                                            .decryptable = scrypt.decryptable}));
        catalogue.run(name, password, "pem", 5, scrypt.decryptable ? opens : fails,
                      scrypt.decryptable ? "scrypt at the bounds" : "scrypt at 128 MiB, declared only");
    }
    catalogue.shape("key-scrypt-n65536-r2-p65000-no-mac.p12", shrouded_key_bundle({.scheme = Protection::Scheme::scrypt,
                                                                                   .scrypt_n = 65536,
                                                                                   .scrypt_r = 2,
                                                                                   .scrypt_p = 65000,
                                                                                   .decryptable = false},
                                                                                  false));
    catalogue.run("key-scrypt-n65536-r2-p65000-no-mac", password, "pem", 5, "refused",
                  "scrypt for hours, no MAC, declared only");

    // Many items, to the cap: the costs and the memory that grow with what a bundle counts.
    const int points = count_to_fill(compressed_point_certificates_bundle);
    const std::string p521 = "p521-compressed-" + std::to_string(points);
    catalogue.shape(p521 + ".p12", compressed_point_certificates_bundle(points));
    catalogue.run(p521, password, "pem", 5, opens, "P-521 certificates, compressed points, key's last");
    catalogue.run(p521 + "-info", password, "info", 5, opens, "the same, info");
    catalogue.compare(p521 + "-openssl", password);

    const int empty = count_to_fill(empty_safe_contents_bundle);
    const std::string bags = "empty-safe-contents-" + std::to_string(empty);
    catalogue.shape(bags + ".p12", empty_safe_contents_bundle(empty));
    catalogue.run(bags, password, "pem", 5, opens, "empty safe-contents bags");
    catalogue.run(bags + "-info", password, "info", 5, opens, "the same, info");
    catalogue.compare(bags + "-openssl", password);

    const int chains = count_to_fill([](int count) { return nested_safe_contents_bundle(count, 16); });
    const std::string nested = "nested-safe-contents-16x" + std::to_string(chains);
    catalogue.shape(nested + ".p12", nested_safe_contents_bundle(chains, 16));
    catalogue.run(nested, password, "pem", 5, opens, "chains of 16 nested empty safe-contents bags");
    catalogue.run(nested + "-info", password, "info", 5, opens, "the same, info");
    catalogue.compare(nested + "-openssl", password);

    const int copies = count_to_fill([](int count) { return repeated_certificate_bundle(count, true); });
    const std::string repeated = "ed25519-copies-" + std::to_string(copies) + "-key-last";
    catalogue.shape(repeated + ".p12", repeated_certificate_bundle(copies, true));
    catalogue.run(repeated, password, "pem", 5, opens, "one Ed25519 certificate again and again, key's last");
    catalogue.run(repeated + "-info", password, "info", 5, opens, "the same, info");
    catalogue.run(repeated + "-upgrade", password, "upgrade", 5, opens, "the same, upgrade");
    catalogue.compare(repeated + "-openssl", password);

    catalogue.shape("ed25519-copies-100000-key-first.p12", repeated_certificate_bundle(100000, false));
    catalogue.run("ed25519-copies-100000-key-first", password, "pem", 5, opens,
                  "100,000 certificates, key's first (memory at most openssl's)");
    catalogue.compare("ed25519-copies-100000-key-first-openssl", password);

    const int rsa = count_to_fill([](int count) { return rsa_certificates_bundle(count, true); });
    const std::string rsa_name = "rsa-certificates-" + std::to_string(rsa) + "-key-last";
    catalogue.shape(rsa_name + ".p12", rsa_certificates_bundle(rsa, true));
    catalogue.run(rsa_name, password, "pem", 5, opens, "RSA-2048 certificates to the cap, key's last");
    catalogue.run(rsa_name + "-upgrade", password, "upgrade", 5, opens, "the same, upgrade");
    catalogue.compare(rsa_name + "-openssl", password);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        pfx::load_crypto_providers();
        std::filesystem::create_directories(argv[1]);
        Catalogue catalogue(argv[1]);
        make_all(catalogue);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "make_hostile_bundles: %s\n", failure.what());
        return 1;
    }
    std::printf("hostile bundles and manifest.tsv written to %s\n", argv[1]);
    return 0;
}
