#include "fixtures.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <openssl/pem.h>

#include "crypto/crypto_providers.h"
#include "text/text.h"

namespace pfx::test {

namespace {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test fixture: ") + what);
}

std::string drain(BIO* bio)
{
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio, &buffer);
    return {buffer->data, buffer->length};
}

}  // namespace

EvpPkeyPtr make_key(KeyType type)
{
    load_crypto_providers();
    EVP_PKEY* key = nullptr;
    switch (type) {
    case KeyType::rsa: key = EVP_RSA_gen(2048); break;
    case KeyType::ec_p256: key = EVP_EC_gen("P-256"); break;
    case KeyType::ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    check(key != nullptr, "key generation");
    return EvpPkeyPtr(key);
}

X509Ptr make_certificate(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key)
{
    static long serial = 1;
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), subject_key);
    EVP_PKEY* signer = issuer_key ? issuer_key : subject_key;
    const EVP_MD* digest = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    check(X509_sign(certificate.get(), signer, digest) > 0, "X509_sign");
    return certificate;
}

std::string sha256_fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(certificate, EVP_sha256(), digest, &length) == 1, "X509_digest");
    std::string text;
    char hex[4];
    for (unsigned int index = 0; index < length; ++index) {
        std::snprintf(hex, sizeof hex, index == 0 ? "%02X" : ":%02X", digest[index]);
        text += hex;
    }
    return text;
}

std::string make_bundle(const BundleRecipe& recipe)
{
    load_crypto_providers();
    X509StackPtr others(sk_X509_new_null());
    for (X509* certificate : recipe.additional_certificates) {
        X509Ptr owned = up_ref(certificate);
        check(sk_X509_push(others.get(), owned.get()) > 0, "sk_X509_push");
        owned.release();  // now owned by the stack
    }
    const char* password = recipe.password ? recipe.password->c_str() : nullptr;
    Pkcs12Ptr p12(PKCS12_create_ex(password, nullptr, recipe.key, recipe.certificate, others.get(), recipe.key_cipher,
                                   recipe.certificate_cipher, recipe.iterations, -1, 0, nullptr, nullptr));
    check(p12 != nullptr, "PKCS12_create_ex");
    if (recipe.with_mac) {
        check(PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, recipe.iterations,
                             EVP_get_digestbyname(recipe.mac_digest)) == 1,
              "PKCS12_set_mac");
    }
    unsigned char* raw_der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &raw_der);
    const OpenSslBytesPtr der(raw_der);
    check(length > 0, "i2d_PKCS12");
    return {reinterpret_cast<const char*>(der.get()), static_cast<std::size_t>(length)};
}

BundleRecipe KeyAndChain::bundle() const
{
    BundleRecipe recipe;
    recipe.key = key.get();
    recipe.certificate = leaf.get();
    recipe.additional_certificates = {intermediate.get(), root.get()};
    return recipe;
}

PfxContents KeyAndChain::contents() const
{
    PfxContents contents;
    contents.private_key = up_ref(key.get());
    contents.certificate = up_ref(leaf.get());
    contents.additional_certificates.push_back(CarriedCertificate::copy_of(intermediate.get()));
    contents.additional_certificates.push_back(CarriedCertificate::copy_of(root.get()));
    return contents;
}

std::string KeyAndChain::pem() const
{
    return key_pem(key.get()) + certificate_pem(leaf.get()) + certificate_pem(intermediate.get()) +
           certificate_pem(root.get());
}

const KeyAndChain& key_and_chain()
{
    static const KeyAndChain shared;
    return shared;
}

std::string make_bundle_of(std::vector<PartRecipe> parts, const std::optional<std::string>& password, bool with_mac)
{
    load_crypto_providers();
    const char* pass = password ? password->c_str() : nullptr;
    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    for (PartRecipe& part : parts) {
        SafeBagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
        for (SafeBagPtr& bag : part.bags) {
            check(sk_PKCS12_SAFEBAG_push(bags.get(), bag.get()) > 0, "sk_PKCS12_SAFEBAG_push");
            bag.release();
        }
        Pkcs7Ptr safe(part.cipher == -1
                          ? PKCS12_pack_p7data(bags.get())
                          : PKCS12_pack_p7encdata(part.cipher, pass, -1, nullptr, 8, part.iterations, bags.get()));
        check(safe != nullptr, "PKCS12_pack_p7data");
        check(sk_PKCS7_push(safes.get(), safe.get()) > 0, "sk_PKCS7_push");
        safe.release();
    }
    Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    check(p12 != nullptr, "PKCS12_add_safes");
    if (with_mac)
        check(PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 1024, EVP_sha256()) == 1, "PKCS12_set_mac");
    unsigned char* raw_der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &raw_der);
    const OpenSslBytesPtr der(raw_der);
    check(length > 0, "i2d_PKCS12");
    return {reinterpret_cast<const char*>(der.get()), static_cast<std::size_t>(length)};
}

namespace {

// UTF-8 as UTF-16 big-endian, characters outside the BMP as surrogate pairs, as Java writes friendly names.
std::string utf16be(const std::string& utf8)
{
    const std::vector<unsigned char> units = utf8_to_utf16be(utf8);
    return {units.begin(), units.end()};
}

SafeBagPtr named(SafeBagPtr bag, const std::string& friendly_name)
{
    check(bag != nullptr, "safe bag");
    if (!friendly_name.empty()) {
        const std::string name = utf16be(friendly_name);
        check(PKCS12_add1_attr_by_NID(bag.get(), NID_friendlyName, V_ASN1_BMPSTRING,
                                      reinterpret_cast<const unsigned char*>(name.data()),
                                      static_cast<int>(name.size())) == 1,
              "friendly name");
    }
    return bag;
}

}  // namespace

SafeBagPtr key_bag(EVP_PKEY* key, const std::string& friendly_name)
{
    Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "EVP_PKEY2PKCS8");
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_p8inf(info.get()));
    if (bag)
        info.release();  // now owned by the bag
    return named(std::move(bag), friendly_name);
}

SafeBagPtr shrouded_key_bag(EVP_PKEY* key, const std::string& password, const std::string& friendly_name)
{
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "EVP_PKEY2PKCS8");
    return named(SafeBagPtr(PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, password.c_str(),
                                                                static_cast<int>(password.size()), nullptr, 0, 1024,
                                                                info.get())),
                 friendly_name);
}

SafeBagPtr certificate_bag(X509* certificate, const std::string& friendly_name)
{
    return named(SafeBagPtr(PKCS12_SAFEBAG_create_cert(certificate)), friendly_name);
}

SafeBagPtr certificate_bag_utf8_name(X509* certificate, const std::string& friendly_name)
{
    SafeBagPtr bag(PKCS12_SAFEBAG_create_cert(certificate));
    if (!bag || PKCS12_add1_attr_by_NID(bag.get(), NID_friendlyName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(friendly_name.data()),
                                        static_cast<int>(friendly_name.size())) != 1)
        throw std::runtime_error("could not name the certificate bag");
    return bag;
}

SafeBagPtr secret_bag(const std::string& friendly_name)
{
    // A secret bag with sixteen bytes of key under a keyBag type, the shape of Java's secret-key entries.
    static const unsigned char secret[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return named(SafeBagPtr(PKCS12_SAFEBAG_create_secret(NID_keyBag, V_ASN1_OCTET_STRING, secret, sizeof secret)),
                 friendly_name);
}

void mark_as_java_trusted(PKCS12_SAFEBAG* bag)
{
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> any_usage(OBJ_txt2obj("2.5.29.37.0", 1));
    check(PKCS12_add1_attr_by_txt(bag, "2.16.840.1.113894.746875.1.1", V_ASN1_OBJECT,
                                  reinterpret_cast<const unsigned char*>(any_usage.get()), -1) == 1,
          "trusted-certificate attribute");
}

const Keystore& keystore()
{
    static const Keystore shared = [] {
        const KeyAndChain& chain = key_and_chain();
        Keystore made{make_key(KeyType::ec_p256), nullptr, {}};
        made.second_certificate = make_certificate("T\xC3\xABst", made.second_key.get());
        const std::string first = "first\xF0\x9F\x94\x91";
        const std::string second("sec\0ond", 7);
        std::vector<PartRecipe> parts(2);
        parts[0].bags.push_back(shrouded_key_bag(chain.key.get(), "secret", first));
        parts[0].bags.push_back(shrouded_key_bag(made.second_key.get(), "secret", second));
        parts[0].bags.push_back(secret_bag("aes key"));
        parts[1].cipher = NID_aes_256_cbc;
        parts[1].bags.push_back(certificate_bag(chain.leaf.get(), first));
        parts[1].bags.push_back(certificate_bag(made.second_certificate.get(), second));
        parts[1].bags.push_back(certificate_bag(chain.root.get(), "\x1b]0;owned\x07\x1b[2J\xC2\x9b"
                                                                  "31mtrusted"));
        mark_as_java_trusted(parts[1].bags.back().get());
        made.der = make_bundle_of(std::move(parts));
        return made;
    }();
    return shared;
}

std::string key_pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return drain(bio.get());
}

std::string certificate_pem(X509* certificate)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    return drain(bio.get());
}

bool same_key(EVP_PKEY* a, EVP_PKEY* b)
{
    return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

bool same_certificate(X509* a, X509* b)
{
    // By encoding, which works for certificates decoded in any library context.
    return a != nullptr && b != nullptr && certificate_pem(a) == certificate_pem(b);
}

std::filesystem::path temporary_directory()
{
    // Removed, with whatever the tests left in them, when the test program ends.
    struct Directories {
        std::vector<std::filesystem::path> made;
        ~Directories()
        {
            for (const std::filesystem::path& directory : made) {
                std::error_code ignored;
                std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
                std::filesystem::remove_all(directory, ignored);
            }
        }
    };
    static Directories directories;
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / ("pfx-test-" + std::to_string(random() % 1'000'000'000'000));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            directories.made.push_back(candidate);
            return candidate;
        }
    }
    throw std::runtime_error("test fixture: temporary directory");
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    check(file.is_open(), "open for writing");
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    check(!file.fail(), "write");
}

#ifndef _WIN32
unsigned posix_mode(const std::filesystem::path& path)
{
    struct stat status {};
    check(::stat(path.c_str(), &status) == 0, "stat");
    return status.st_mode & 0777u;
}
#endif

std::string read_bytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    check(file.is_open(), "open for reading");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool same_certificate(const CarriedCertificate& a, X509* b)
{
    const CarriedCertificate other = CarriedCertificate::copy_of(b);
    return same_certificate(a, other);
}

bool same_certificate(const CarriedCertificate& a, const CarriedCertificate& b)
{
    return a.der().size() == b.der().size() && std::equal(a.der().begin(), a.der().end(), b.der().begin());
}

}  // namespace pfx::test
