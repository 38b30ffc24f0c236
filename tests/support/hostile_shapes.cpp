#include "hostile_shapes.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>

#include "crypto/crypto_providers.h"
#include "fixtures.h"

namespace pfx::test {

namespace {

// Turns the failure results of OpenSSL calls into exceptions. Callers put a returned object into
// its handle before they call this, so that a throw does not leak it.
void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error("hostile shape: " + what);
}

// The view borrows `bytes` and must not outlive them. The explicit length matters because DER
// contains zero bytes.
std::string_view as_text(const unsigned char* bytes, std::size_t length)
{
    return {reinterpret_cast<const char*>(bytes), length};
}

// The length is lost here, so callers pass the size of `text` separately.
const unsigned char* as_unsigned(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The DER an i2d_ function writes for `object`.
template <typename T, typename Encoder>
std::string encoded(const T* object, Encoder encode, const char* what)
{
    unsigned char* raw = nullptr;
    // With a null output pointer, an i2d_ function allocates the buffer itself and stores its
    // address in `raw`.
    const int length = encode(object, &raw);
    // Takes ownership before the check below can throw.
    const OpenSslBytesPtr bytes(raw);
    // An i2d_ function reports failure as zero or a negative number, which must not reach the cast
    // to std::size_t.
    check(length > 0, what);
    return std::string(as_text(bytes.get(), static_cast<std::size_t>(length)));
}

// The cipher a scheme encrypts with: PBES2 names it, a PKCS#12 PBE implies it.
const EVP_CIPHER* cipher_of(const Protection& protection)
{
    // For PBES2 this is already the cipher's NID. For a PKCS#12 PBE it is the NID of the whole
    // scheme, and the lookup below replaces it with that of the cipher: SHA-1 with three-key
    // triple DES becomes DES-EDE3-CBC.
    int cipher = protection.cipher;
    if (protection.scheme == Protection::Scheme::pkcs12)
        check(EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.cipher, &cipher, nullptr, nullptr) == 1, "PBE scheme");
    const EVP_CIPHER* found = EVP_get_cipherbynid(cipher);
    check(found != nullptr, "cipher " + std::string(OBJ_nid2sn(cipher)));
    return found;
}

// The AlgorithmIdentifier that declares `protection`, written by hand so that it can declare any cost.
std::string algorithm_der(const Protection& protection, const EVP_CIPHER* cipher)
{
    if (protection.scheme == Protection::Scheme::pkcs12) {
        return der_sequence(der_object(protection.cipher) +
                            der_sequence(der_octet_string(seeded_bytes(8, protection.seed)) +
                                         der_integer(static_cast<std::uint64_t>(protection.iterations))));
    }
    const std::string salt = der_octet_string(seeded_bytes(16, protection.seed));
    std::string key_derivation;
    if (protection.scheme == Protection::Scheme::scrypt) {
        key_derivation = der_sequence(der_object(NID_id_scrypt) + der_sequence(salt + der_integer(protection.scrypt_n) +
                                                                               der_integer(protection.scrypt_r) +
                                                                               der_integer(protection.scrypt_p)));
    } else {
        // HMAC-SHA1 is the default PRF, which DER leaves out.
        const std::string prf =
            protection.prf == NID_hmacWithSHA1 ? "" : der_sequence(der_object(protection.prf) + der_element(0x05, ""));
        key_derivation =
            der_sequence(der_object(NID_id_pbkdf2) +
                         der_sequence(salt + der_integer(static_cast<std::uint64_t>(protection.iterations)) + prf));
    }
    // A cipher this build lacks (IDEA) is declared with the 8-byte IV of the 64-bit block ciphers.
    const auto iv_length = static_cast<std::size_t>(cipher != nullptr ? EVP_CIPHER_get_iv_length(cipher) : 8);
    const std::string scheme =
        der_sequence(der_object(cipher != nullptr ? EVP_CIPHER_get_type(cipher) : protection.cipher) +
                     der_octet_string(seeded_bytes(iv_length, ~protection.seed)));
    return der_sequence(der_object(NID_pbes2) + der_sequence(key_derivation + scheme));
}

// The digest of a SHA-3 PRF, which OpenSSL 3.0's PBES2 cannot derive with; null for the others.
const EVP_MD* sha3_of_prf(const Protection& protection)
{
    if (protection.scheme != Protection::Scheme::pbkdf2)
        return nullptr;
    switch (protection.prf) {
    case NID_hmac_sha3_224: return EVP_sha3_224();
    case NID_hmac_sha3_256: return EVP_sha3_256();
    case NID_hmac_sha3_384: return EVP_sha3_384();
    case NID_hmac_sha3_512: return EVP_sha3_512();
    default: return nullptr;
    }
}

// A SafeBag is its type followed by the value under an explicit [0]. The optional attributes are
// left out, so no bag carries a friendly name or a local key id. `value` must be one complete DER
// element.
std::string safe_bag_der(int kind, std::string_view value)
{
    return der_sequence(der_object(kind) + der_context(0, value));
}

// An Ed25519 key made from `seed`: the same key in every run.
EvpPkeyPtr ed25519_key(std::uint64_t seed)
{
    load_crypto_providers();
    // An Ed25519 private key is any 32 bytes, so seeded bytes serve without a search for a valid
    // key.
    const std::string raw = seeded_bytes(32, seed);
    EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, as_unsigned(raw), raw.size()));
    check(key != nullptr, "an Ed25519 key");
    return key;
}

// A certificate for `subject_key` named CN=`common_name`, issued by `issuer` with `issuer_key` (self-signed when
// `issuer` is null), with serial number 0x40000000 and fixed dates: under an Ed25519 or RSA issuer, the same
// bytes in every run for the same keys.
X509Ptr fixed_certificate(const std::string& common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key)
{
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    // As DER this is 02 04 40 00 00 00. The leading 0x40 keeps the integer positive and four bytes
    // long, and `numbered` searches for exactly these six bytes.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0x40000000);
    ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), "20250101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), "20350101000000Z");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The first -1 makes OpenSSL measure the name up to its terminating zero; the other arguments
    // append it as a new entry of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, as_unsigned(common_name), -1, -1, 0);
    // The issuer name is copied from `name` at this moment, so a self-signed certificate needs its
    // CN added first.
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    check(X509_set_pubkey(certificate.get(), subject_key) == 1, "X509_set_pubkey");
    // Ed25519 hashes the message itself and OpenSSL refuses a separate digest for it, hence the
    // null.
    const EVP_MD* digest = EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's size, or zero on failure.
    check(X509_sign(certificate.get(), issuer_key, digest) > 0, "X509_sign");
    return certificate;
}

// An Ed25519 key and its self-signed certificate, the same in every run: the owner of the bundles whose key is
// not the point.
struct Owner {
    EvpPkeyPtr key;
    X509Ptr certificate;
};

// The owner is made on the first call and kept until the program ends, so callers may hold the
// reference. If making it throws, the next call tries again.
const Owner& ed25519_owner()
{
    static const Owner owner = [] {
        // The key has to exist before the certificate, which both carries it and is signed by it.
        Owner made{ed25519_key(1), nullptr};
        made.certificate = fixed_certificate("Hostile bundle owner", made.key.get(), nullptr, made.key.get());
        return made;
    }();
    return owner;
}

// The DER of a certificate for `subject_key` to be copied with numbers of its own: a subject ending in eight
// digits and the serial number of fixed_certificate, which `numbered` overwrites.
std::string numbered_template(const std::string& subject, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key)
{
    // The eight zeros reserve room for the digits, so that `numbered` can replace them without
    // changing any DER length.
    return certificate_der(fixed_certificate(subject + " 00000000", subject_key, issuer, issuer_key).get());
}

// `certificate` (from numbered_template) with serial number 0x40000000 + `number` and its subject's digits
// `number`: the lengths stay, so the DER stays well formed.
std::string numbered(std::string certificate, const std::string& subject, int number)
{
    // The explicit length 6 is needed: without it the string would end at the first zero byte.
    static const std::string serial("\x02\x04\x40\x00\x00\x00", 6);
    // Just the outer lengths and the version precede the serial number in a certificate, so the
    // first match is the serial number itself.
    const std::size_t serial_at = certificate.find(serial);
    // The issuer stands before the subject in a certificate. The templates have an issuer with a
    // different name, so the first match is the subject; in a self-signed template it would be the
    // issuer.
    const std::size_t digits_at = certificate.find(subject + " 00000000");
    // The bound keeps the number within eight digits and the serial positive: 99999999 gives
    // 0x45F5E0FF, whose top bit is still clear.
    check(serial_at != std::string::npos && digits_at != std::string::npos && number < 100000000, "numbered template");
    const auto value = static_cast<std::uint32_t>(0x40000000 + number);
    // Writes the serial big-endian after its tag and length, the two bytes skipped by the + 2.
    // Number 258 gives 40 00 01 02.
    for (int byte = 0; byte < 4; ++byte)
        certificate[serial_at + 2 + static_cast<std::size_t>(byte)] = static_cast<char>(value >> (24 - 8 * byte));
    std::string digits = std::to_string(number);
    // Pads with zeros on the left: 42 becomes 00000042.
    digits.insert(0, 8 - std::min<std::size_t>(8, digits.size()), '0');
    // The + 1 steps over the space between the subject and its digits.
    certificate.replace(digits_at + subject.size() + 1, 8, digits);
    return certificate;
}

// `count` certificate bags of the `templates` in turn, each numbered by its position.
std::string numbered_certificate_bags(const std::vector<std::string>& templates, const std::string& subject, int count)
{
    std::string bags;
    // The first template is read only when there is something to build. Its bag size, with eight
    // bytes to spare, estimates the total so that a large bundle is not copied again and again as
    // it grows.
    if (count > 0)
        bags.reserve(static_cast<std::size_t>(count) * (certificate_bag_der(templates[0]).size() + 8));
    // With 16 templates, index 17 takes template 1 and the number 18, so a key comes round again
    // while serial and subject stay unique. Numbers start at 1, which leaves 0 to an unnumbered
    // template.
    for (int index = 0; index < count; ++index)
        bags += certificate_bag_der(
            numbered(templates[static_cast<std::size_t>(index) % templates.size()], subject, index + 1));
    return bags;
}

// A negative count gives an empty string; clamping it keeps the reserve from seeing a huge
// unsigned value.
std::string repeated(std::string_view piece, int count)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(std::max(0, count)));
    for (int index = 0; index < count; ++index)
        out += piece;
    return out;
}

// A key bundle as the key shapes have it: one unencrypted key bag, no MAC.
std::string plain_key_bundle(int algorithm, const std::string& parameters, const std::string& private_key)
{
    // Without parameters the algorithm carries an explicit NULL, 05 00, as RSA keys do.
    const std::string parameter_field = parameters.empty() ? der_element(0x05, "") : parameters;
    const std::string info = der_sequence(der_integer(0) + der_sequence(der_object(algorithm) + parameter_field) +
                                          der_octet_string(private_key));
    // The empty digest name makes pfx_der leave out the MAC, so the empty password is not used.
    return pfx_der(plain_part_der(key_bag_der(info)), "", "");
}

}  // namespace

// Lengths take the shortest form, as DER demands: 5 bytes of content give 05, 200 give 81 C8 and
// 300 give 82 01 2C. `tag` is one byte, so tag numbers stop at 30.
std::string der_element(unsigned char tag, std::string_view content)
{
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string length;
        for (std::size_t size = content.size(); size > 0; size >>= 8)
            length.insert(length.begin(), static_cast<char>(size & 0xFF));
        // The low seven bits count the length bytes that follow. Content in this branch has at
        // least 128 bytes, so there is at least one.
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    out.append(content);
    return out;
}

std::string der_sequence(std::string_view content)
{
    return der_element(0x30, content);
}

std::string der_octet_string(std::string_view content)
{
    return der_element(0x04, content);
}

std::string der_context(int number, std::string_view content)
{
    // 0xA0 marks the element as context-specific and constructed, and the number fills the low
    // five bits.
    return der_element(static_cast<unsigned char>(0xA0 | number), content);
}

std::string der_integer(std::uint64_t value)
{
    std::string magnitude;
    // The body runs once even for zero, because an INTEGER needs at least one content byte: 0
    // becomes 02 01 00, and 2048 becomes 02 02 08 00.
    do {
        magnitude.insert(magnitude.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value > 0);
    // A set top bit would read as a negative number, so 128 is written as 00 80.
    if (static_cast<unsigned char>(magnitude[0]) & 0x80)
        magnitude.insert(magnitude.begin(), '\0');  // positive
    return der_element(0x02, magnitude);
}

std::string der_object(int nid)
{
    // The object belongs to OpenSSL's table and is not freed here.
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    check(object != nullptr, "object " + std::to_string(nid));
    return encoded(
        object, [](const ASN1_OBJECT* o, unsigned char** out) { return i2d_ASN1_OBJECT(o, out); }, "i2d_ASN1_OBJECT");
}

std::string der_integer_of_bits(int bits, std::uint64_t seed)
{
    // The highest and the lowest bit are both forced to one below, so they need separate places.
    // Zero bits would also leave no first byte to change.
    check(bits >= 2, "an integer of at least two bits");
    const auto length = static_cast<std::size_t>((bits + 7) / 8);
    std::string magnitude = seeded_bytes(length, seed);
    const int top_bits = bits - 8 * static_cast<int>(length - 1);  // 1 to 8 bits in the first byte
    auto first = static_cast<unsigned char>(magnitude[0]);
    // Clears the bits above the wanted size, then the next line sets the highest wanted one. For
    // 12 bits there are two bytes and top_bits is 4, so the first byte ends up between 08 and 0F.
    first &= static_cast<unsigned char>((1u << top_bits) - 1);
    first |= static_cast<unsigned char>(1u << (top_bits - 1));
    magnitude[0] = static_cast<char>(first);
    // This must follow the write to magnitude[0]: in a one-byte number both are the same byte, and
    // the earlier order would lose the odd bit.
    magnitude.back() = static_cast<char>(magnitude.back() | 1);
    if (first & 0x80)
        magnitude.insert(magnitude.begin(), '\0');  // positive
    return der_element(0x02, magnitude);
}

std::string seeded_bytes(std::size_t count, std::uint64_t seed)
{
    // The standard fixes this generator's output but not that of its distributions, so bytes are
    // taken from the raw draws. The same seed with a larger count starts with the same bytes,
    // which is why values meant to differ need different seeds.
    std::mt19937_64 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

Encrypted encrypt(std::string_view plain, const Protection& protection, std::string_view password)
{
    load_crypto_providers();
    // Undecryptable contents need no cipher: one this build lacks can be declared.
    const EVP_CIPHER* cipher = protection.decryptable || protection.scheme != Protection::Scheme::pbkdf2 ||
                                       EVP_get_cipherbynid(protection.cipher) != nullptr
                                   ? cipher_of(protection)
                                   : nullptr;
    Encrypted out{algorithm_der(protection, cipher), {}};
    if (!protection.decryptable) {
        // The length a block cipher with PKCS#7 padding gives; the bytes of no key.
        const auto block =
            static_cast<std::size_t>(std::max(1, cipher != nullptr ? EVP_CIPHER_get_block_size(cipher) : 8));
        out.ciphertext = seeded_bytes((plain.size() / block + 1) * block, protection.seed + 0x5eed);
        return out;
    }
    if (const EVP_MD* sha3 = sha3_of_prf(protection)) {
        // OpenSSL 3.0's PBES2 does not take these PRFs: PBKDF2 and the cipher by hand, salt and IV as declared.
        const int key_length = EVP_CIPHER_get_key_length(cipher);
        std::string key(static_cast<std::size_t>(key_length), '\0');
        const std::string salt = seeded_bytes(16, protection.seed);
        const std::string iv =
            seeded_bytes(static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)), ~protection.seed);
        check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), as_unsigned(salt),
                                static_cast<int>(salt.size()), static_cast<int>(protection.iterations), sha3,
                                key_length, reinterpret_cast<unsigned char*>(key.data())) == 1,
              "PBKDF2 with SHA-3");
        const OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
        std::string ciphertext(plain.size() + static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher)), '\0');
        int written = 0;
        int last = 0;
        auto* into = reinterpret_cast<unsigned char*>(ciphertext.data());
        check(EVP_EncryptInit_ex(context.get(), cipher, nullptr, as_unsigned(key), as_unsigned(iv)) == 1 &&
                  EVP_EncryptUpdate(context.get(), into, &written, as_unsigned(plain),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), into + written, &last) == 1,
              "encryption with a SHA-3 PRF");
        ciphertext.resize(static_cast<std::size_t>(written + last));
        out.ciphertext = std::move(ciphertext);
        return out;
    }
    const unsigned char* cursor = as_unsigned(out.algorithm);
    const X509AlgorPtr algorithm(d2i_X509_ALGOR(nullptr, &cursor, static_cast<long>(out.algorithm.size())));
    check(algorithm != nullptr, "d2i_X509_ALGOR");
    unsigned char* raw = nullptr;
    int length = 0;
    PKCS12_pbe_crypt(algorithm.get(), password.data(), static_cast<int>(password.size()), as_unsigned(plain),
                     static_cast<int>(plain.size()), &raw, &length, 1);
    const OpenSslBytesPtr ciphertext(raw);
    check(ciphertext != nullptr, "encryption under " + std::string(OBJ_nid2sn(protection.cipher)));
    out.ciphertext = as_text(ciphertext.get(), static_cast<std::size_t>(length));
    return out;
}

std::string certificate_bag_der(std::string_view certificate)
{
    // The certificate sits two levels down: the bag's value names the certificate type, then holds
    // the DER as an octet string under its own [0].
    return safe_bag_der(NID_certBag,
                        der_sequence(der_object(NID_x509Certificate) + der_context(0, der_octet_string(certificate))));
}

std::string key_bag_der(std::string_view private_key_info)
{
    return safe_bag_der(NID_keyBag, private_key_info);
}

std::string shrouded_key_bag_der(std::string_view private_key_info, const Protection& protection,
                                 std::string_view password)
{
    // The whole PrivateKeyInfo is encrypted, its algorithm included, so a reader learns the kind
    // of key only after decrypting.
    const Encrypted encrypted = encrypt(private_key_info, protection, password);
    return safe_bag_der(NID_pkcs8ShroudedKeyBag,
                        der_sequence(encrypted.algorithm + der_octet_string(encrypted.ciphertext)));
}

std::string safe_contents_bag_der(std::string_view bags)
{
    // The inner sequence is written even for no bags. An empty bag is then 19 bytes: 2 for the
    // outer header, 13 for the type and 4 for A0 02 30 00.
    return safe_bag_der(NID_safeContentsBag, der_sequence(bags));
}

std::string plain_part_der(std::string_view bags)
{
    // The bags are a sequence inside an octet string, so a reader decodes the part first and its
    // bags in a second step.
    return der_sequence(der_object(NID_pkcs7_data) + der_context(0, der_octet_string(der_sequence(bags))));
}

std::string encrypted_part_der(std::string_view bags, const Protection& protection, std::string_view password)
{
    // What gets encrypted is the sequence of bags with its header, the same bytes a plain part
    // would put in its octet string.
    const Encrypted encrypted = encrypt(der_sequence(bags), protection, password);
    // EncryptedData: version 0, then the content: its type, its scheme, and the ciphertext as [0] IMPLICIT.
    const std::string content =
        der_sequence(der_object(NID_pkcs7_data) + encrypted.algorithm + der_element(0x80, encrypted.ciphertext));
    return der_sequence(der_object(NID_pkcs7_encrypted) + der_context(0, der_sequence(der_integer(0) + content)));
}

std::string pfx_der(std::string_view parts, std::string_view password, std::string_view mac_digest,
                    std::int64_t mac_iterations)
{
    load_crypto_providers();
    // Version 3, then the parts as one sequence wrapped in a data content, the bytes that a MAC
    // covers.
    const std::string unsigned_der =
        der_sequence(der_integer(3) +
                     der_sequence(der_object(NID_pkcs7_data) + der_context(0, der_octet_string(der_sequence(parts)))));
    if (mac_digest.empty())
        return unsigned_der;
    // OpenSSL computes the MAC itself, over the authenticated safe it holds as bytes: nothing inside is decoded.
    const unsigned char* cursor = as_unsigned(unsigned_der);
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(unsigned_der.size())));
    check(p12 != nullptr, "d2i_PKCS12");
    const std::string digest_name(mac_digest);
    const EVP_MD* digest = EVP_get_digestbyname(digest_name.c_str());
    check(digest != nullptr, "digest " + digest_name);
    // The salt depends on the iteration count alone, so equal counts give equal salts.
    std::string salt = seeded_bytes(8, static_cast<std::uint64_t>(mac_iterations));
    const std::string pass(password);
    // The MAC is computed at its full iteration count, so a costly one takes time here as well; it
    // has no counterpart to Protection::decryptable.
    check(PKCS12_set_mac(p12.get(), pass.c_str(), static_cast<int>(pass.size()),
                         reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                         static_cast<int>(mac_iterations), digest) == 1,
          "a MAC with " + digest_name);
    return encoded(p12.get(), i2d_PKCS12, "i2d_PKCS12");
}

std::string certificate_der(X509* certificate)
{
    return encoded(certificate, i2d_X509, "i2d_X509");
}

std::string private_key_info_der(EVP_PKEY* key)
{
    // EVP_PKEY2PKCS8 makes a new object, which `info` owns; `key` stays with the caller.
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
    check(info != nullptr, "EVP_PKEY2PKCS8");
    return encoded(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "i2d_PKCS8_PRIV_KEY_INFO");
}

std::string exported_bundle(EVP_PKEY* key, X509* certificate, std::string_view filler, bool key_certificate_last)
{
    const std::string own = certificate_bag_der(certificate_der(certificate));
    std::string certificates;
    certificates.reserve(filler.size() + own.size());
    // With the certificate last, a reader going through the bags in order passes all the filler
    // before it meets the one that belongs to the key.
    if (!key_certificate_last)
        certificates += own;
    certificates += filler;
    if (key_certificate_last)
        certificates += own;
    // The two seeds give the certificates and the key different salts and IVs, so a reader has to
    // derive twice.
    const std::string parts =
        encrypted_part_der(certificates, Protection{.seed = 11}, hostile_password) +
        plain_part_der(shrouded_key_bag_der(private_key_info_der(key), Protection{.seed = 12}, hostile_password));
    return pfx_der(parts, hostile_password);
}

std::string dsa_key_bundle(int p_bits, int q_bits, int exponent_bits)
{
    // Only the sizes are arranged: p is not made prime, nor q a divisor of p - 1. With one bit
    // fewer than p, g is certain to be smaller than p.
    const std::string parameters = der_sequence(der_integer_of_bits(p_bits, 1) + der_integer_of_bits(q_bits, 2) +
                                                der_integer_of_bits(p_bits - 1, 3));
    return plain_key_bundle(NID_dsa, parameters, der_integer_of_bits(exponent_bits, 4));
}

std::string dh_key_bundle(int p_bits, int exponent_bits)
{
    // The private key is a bare INTEGER in the octet string, as for DSA.
    return plain_key_bundle(NID_dhKeyAgreement, der_sequence(der_integer_of_bits(p_bits, 1) + der_integer(2)),
                            der_integer_of_bits(exponent_bits, 4));
}

std::string rsa_key_bundle(int modulus_bits, int exponent_bits)
{
    // Each CRT value is drawn separately at this size, so the primes do not multiply to the
    // modulus. A modulus of 2048 bits gives 1024 for each.
    const int half = modulus_bits / 2;
    const std::string key = der_sequence(der_integer(0) + der_integer_of_bits(modulus_bits, 1) + der_integer(65537) +
                                         der_integer_of_bits(exponent_bits, 4) + der_integer_of_bits(half, 5) +
                                         der_integer_of_bits(half, 6) + der_integer_of_bits(half, 7) +
                                         der_integer_of_bits(half, 8) + der_integer_of_bits(half, 9));
    return plain_key_bundle(NID_rsaEncryption, "", key);
}

std::string encrypted_parts_bundle(int parts, std::int64_t iterations, int decrypting_parts)
{
    const Owner& owner = ed25519_owner();
    std::string made;
    for (int index = 0; index < parts; ++index) {
        // Each index has its own seed and so its own salt, which keeps a reader from reusing one
        // derived key. With 3 parts and 1 decrypting, part 0 is really encrypted and parts 1 and 2
        // are seeded bytes, so making the bundle costs one derivation.
        const Protection protection{.iterations = iterations,
                                    .seed = 100 + static_cast<std::uint64_t>(index),
                                    .decryptable = index < decrypting_parts};
        const std::string bags = index == 0 ? key_bag_der(private_key_info_der(owner.key.get())) +
                                                  certificate_bag_der(certificate_der(owner.certificate.get()))
                                            : safe_contents_bag_der("");
        made += encrypted_part_der(bags, protection, hostile_password);
    }
    return pfx_der(made, hostile_password, "");
}

std::string ber_parts_bundle(int parts)
{
    const std::string safe = der_sequence(repeated(plain_part_der(""), parts));
    std::string pieces;
    for (std::size_t at = 0; at < safe.size(); at += 1000)
        pieces += der_octet_string(std::string_view(safe).substr(at, 1000));
    // [0] and the constructed OCTET STRING in the indefinite form, each closed by an end-of-contents.
    const std::string wrapped = std::string("\xA0\x80\x24\x80", 4) + pieces + std::string(4, '\0');
    return der_sequence(der_integer(3) + der_sequence(der_object(NID_pkcs7_data) + wrapped));
}

std::string many_attributes_bundle(int attributes)
{
    const Owner& owner = ed25519_owner();
    const std::string attribute = der_sequence(der_object(NID_localKeyID) + der_element(0x31, der_octet_string("1")));
    const std::string bag = der_sequence(
        der_object(NID_certBag) +
        der_context(0, der_sequence(der_object(NID_x509Certificate) +
                                    der_context(0, der_octet_string(certificate_der(owner.certificate.get()))))) +
        der_element(0x31, repeated(attribute, attributes)));
    return pfx_der(plain_part_der(bag), "", "");
}

std::string many_extensions_bundle(int extensions)
{
    const Owner& owner = ed25519_owner();
    const X509Ptr certificate(X509_dup(owner.certificate.get()));
    check(certificate != nullptr, "X509_dup");
    for (int index = 0; index < extensions; ++index) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        check(value != nullptr && ASN1_OCTET_STRING_set(value, as_unsigned("\x16\x00"), 2) == 1, "an extension");
        X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_netscape_comment, 0, value);
        ASN1_OCTET_STRING_free(value);
        check(extension != nullptr && X509_add_ext(certificate.get(), extension, -1) == 1, "X509_add_ext");
        X509_EXTENSION_free(extension);
    }
    check(X509_sign(certificate.get(), owner.key.get(), nullptr) > 0, "X509_sign");
    return pfx_der(plain_part_der(certificate_bag_der(certificate_der(certificate.get()))), "", "");
}

std::string repeated_encrypted_parts_bundle(int parts, std::int64_t iterations)
{
    const Owner& owner = ed25519_owner();
    const Protection protection{.iterations = iterations, .seed = 200};
    const std::string owned = key_bag_der(private_key_info_der(owner.key.get())) +
                              certificate_bag_der(certificate_der(owner.certificate.get()));
    return pfx_der(repeated(encrypted_part_der(safe_contents_bag_der(""), protection, hostile_password), parts) +
                       encrypted_part_der(owned, protection, hostile_password),
                   hostile_password, "");
}

std::string mac_bundle(std::string_view digest, std::int64_t iterations)
{
    const Owner& owner = ed25519_owner();
    // Both parts keep the default protection, so the MAC's digest and iterations are what varies
    // between bundles.
    const std::string parts = encrypted_part_der(certificate_bag_der(certificate_der(owner.certificate.get())),
                                                 Protection{.seed = 21}, hostile_password) +
                              plain_part_der(shrouded_key_bag_der(private_key_info_der(owner.key.get()),
                                                                  Protection{.seed = 22}, hostile_password));
    return pfx_der(parts, hostile_password, digest, iterations);
}

std::string shrouded_key_bundle(const Protection& key_protection, bool with_mac)
{
    const Owner& owner = ed25519_owner();
    // The certificate is left unencrypted, so the key's protection is the one derivation besides
    // the MAC.
    const std::string parts =
        plain_part_der(certificate_bag_der(certificate_der(owner.certificate.get()))) +
        plain_part_der(shrouded_key_bag_der(private_key_info_der(owner.key.get()), key_protection, hostile_password));
    return pfx_der(parts, hostile_password, with_mac ? "SHA256" : "");
}

namespace {

// P-256 keys written with explicit parameters, and the DER edit that makes their curve one that is not named.
EvpPkeyPtr explicit_p256_key()
{
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr && EVP_PKEY_set_utf8_string_param(key.get(), "encoding", "explicit") == 1,
          "a P-256 key with explicit parameters");
    return key;
}

}  // namespace

std::string unnamed_curve(std::string der)
{
    static const std::string b_start("\x5a\xc6\x35\xd8\xaa\x3a\x93\xe7", 8);
    const std::size_t at = der.find(b_start);
    check(at != std::string::npos, "P-256's coefficient b in explicit parameters");
    der[at] = '\x5b';
    return der;
}

std::string explicit_curve_key_bundle(bool named_curve, EVP_PKEY** key)
{
    static const EvpPkeyPtr made = explicit_p256_key();
    if (key != nullptr)
        *key = made.get();
    const std::string info = private_key_info_der(made.get());
    return pfx_der(plain_part_der(key_bag_der(named_curve ? info : unnamed_curve(info))), "", "");
}

std::string explicit_curve_certificates_bundle(int certificates, bool named_curve)
{
    struct Material {
        EvpPkeyPtr key{EVP_EC_gen("P-256")};
        X509Ptr certificate = fixed_certificate("Hostile P-256 key", key.get(), nullptr, key.get());
        std::vector<std::string> templates;
        Material()
        {
            for (int index = 0; index < 4; ++index) {
                const EvpPkeyPtr carried = explicit_p256_key();
                templates.push_back(numbered_template("Hostile explicit", carried.get(), nullptr, key.get()));
            }
        }
    };
    static const Material material;
    std::vector<std::string> templates = material.templates;
    if (!named_curve) {
        for (std::string& made : templates)
            made = unnamed_curve(made);
    }
    return exported_bundle(material.key.get(), material.certificate.get(),
                           numbered_certificate_bags(templates, "Hostile explicit", certificates), true);
}

std::string compressed_point_certificates_bundle(int certificates)
{
    struct Material {
        // Members are initialised in the order they are declared, before the constructor body
        // runs: the issuer needs its key, and the templates made in the body need all of them.
        EvpPkeyPtr issuer_key = ed25519_key(2);
        X509Ptr issuer = fixed_certificate("Hostile P-521 CA", issuer_key.get(), nullptr, issuer_key.get());
        EvpPkeyPtr key = compressed(EVP_EC_gen("P-521"));
        X509Ptr certificate;
        std::vector<std::string> templates;

        // Takes ownership of `generated` and switches the key to compressed points. This must
        // happen before a certificate is made from it, since the certificate stores the point as
        // then encoded.
        static EvpPkeyPtr compressed(EVP_PKEY* generated)
        {
            EvpPkeyPtr key(generated);
            check(key != nullptr && EVP_PKEY_set_utf8_string_param(key.get(), "point-format", "compressed") == 1,
                  "a P-521 key with compressed points");
            return key;
        }

        Material()
        {
            const std::string own = numbered_template("Hostile P-521 key", key.get(), issuer.get(), issuer_key.get());
            // The key's own certificate is a template left at number 0. It is parsed back from DER
            // because exported_bundle takes an X509; the copies start at 1, so their serials do
            // not clash with it.
            const unsigned char* cursor = as_unsigned(own);
            certificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(own.size())));
            check(certificate != nullptr, "d2i_X509");
            for (int index = 0; index < 16; ++index) {
                // The key can go once its template exists, as the certificate holds the public
                // part.
                const EvpPkeyPtr carried = compressed(EVP_EC_gen("P-521"));
                templates.push_back(numbered_template("Hostile P-521", carried.get(), issuer.get(), issuer_key.get()));
            }
        }
    };
    static const Material material;
    return exported_bundle(material.key.get(), material.certificate.get(),
                           numbered_certificate_bags(material.templates, "Hostile P-521", certificates), true);
}

std::string empty_safe_contents_bundle(int count)
{
    const Owner& owner = ed25519_owner();
    // The size grows by 19 bytes for each bag: a count of 100,000 adds 1,900,000 bytes.
    return exported_bundle(owner.key.get(), owner.certificate.get(), repeated(safe_contents_bag_der(""), count), true);
}

std::string nested_safe_contents_bundle(int chains, int depth)
{
    std::string chain;
    // Builds from the inside out, each pass wrapping the chain so far: depth 1 is 19 bytes and
    // depth 2 is 38. Depth 0 leaves the chain empty, so the bundle gets no filler.
    for (int level = 0; level < depth; ++level)
        chain = safe_contents_bag_der(chain);
    const Owner& owner = ed25519_owner();
    return exported_bundle(owner.key.get(), owner.certificate.get(), repeated(chain, chains), true);
}

std::string repeated_certificate_bundle(int copies, bool key_certificate_last)
{
    struct Material {
        EvpPkeyPtr key = make_key(KeyType::rsa);
        X509Ptr certificate = fixed_certificate("Hostile RSA key", key.get(), nullptr, key.get());
        EvpPkeyPtr small_key = ed25519_key(3);
        X509Ptr small = fixed_certificate("Hostile Ed25519", small_key.get(), nullptr, small_key.get());
    };
    static const Material material;
    // One bag is encoded once and its bytes repeated, so unlike the numbered shapes all copies
    // share one serial number and subject.
    return exported_bundle(material.key.get(), material.certificate.get(),
                           repeated(certificate_bag_der(certificate_der(material.small.get())), copies),
                           key_certificate_last);
}

std::string rsa_certificates_bundle(int certificates, bool key_certificate_last)
{
    struct Material {
        EvpPkeyPtr issuer_key = make_key(KeyType::rsa);
        X509Ptr issuer = fixed_certificate("Hostile RSA CA", issuer_key.get(), nullptr, issuer_key.get());
        EvpPkeyPtr key = make_key(KeyType::rsa);
        X509Ptr certificate = fixed_certificate("Hostile RSA key", key.get(), issuer.get(), issuer_key.get());
        std::vector<std::string> templates;
    };
    // Not const, since the templates grow on demand: a first call for 3 certificates makes 3 keys,
    // and a later one for 40 adds 13 to reach 16. Templates are added at the end and used in
    // order, so a bundle of the same size uses the same ones afterwards.
    static Material material;
    // RSA keys take long to make: only as many as the bundle uses.
    while (material.templates.size() < std::min<std::size_t>(16, static_cast<std::size_t>(std::max(1, certificates)))) {
        const EvpPkeyPtr carried = make_key(KeyType::rsa);
        // The subject must be the same text that is passed to numbered_certificate_bags below, or
        // `numbered` finds no digits to replace and throws.
        material.templates.push_back(numbered_template("Hostile RSA certificate", carried.get(), material.issuer.get(),
                                                       material.issuer_key.get()));
    }
    return exported_bundle(material.key.get(), material.certificate.get(),
                           numbered_certificate_bags(material.templates, "Hostile RSA certificate", certificates),
                           key_certificate_last);
}

}  // namespace pfx::test
