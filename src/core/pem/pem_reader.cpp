#include "pem/pem_reader.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/crypto_providers.h"
#include "crypto/openssl_error.h"
#include "crypto/pbe_params.h"
#include "text/text.h"
#include "x509/certificate.h"
#include "x509/key_size.h"
#include "x509/named_curve.h"

namespace pfx {

namespace {

std::string quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

// The reason OpenSSL gave, or `fallback` when it gave none, taken off the error queue.
std::string reason(std::string_view fallback)
{
    return drain_openssl_errors(fallback);
}

// One private key block, kept undecoded until the inputs are known to hold no other.
struct KeyBlock {
    const std::string* file;
    std::string label;
    SecureTextPtr header;
    SecureBytesPtr der;
    long length = 0;
};

// A certificate and what the chain is built from.
struct Certificate {
    X509Ptr certificate;
    std::string subject_key_id;    // empty when the certificate names none
    std::string authority_key_id;  // the key identifier of the issuer's key; empty when none
    bool used = false;
};

std::string octets(const ASN1_OCTET_STRING* value)
{
    return value == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                          static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// The key identifiers are read from the extensions themselves, which needs none of the algorithms a carried
// certificate lacks. A damaged or repeated extension counts as absent; the chain then goes by names alone.
Certificate with_key_ids(X509Ptr certificate)
{
    Certificate entry;
    const Asn1OctetStringPtr subject_id(static_cast<ASN1_OCTET_STRING*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_key_identifier, nullptr, nullptr)));
    entry.subject_key_id = octets(subject_id.get());
    const AuthorityKeyIdPtr authority_id(static_cast<AUTHORITY_KEYID*>(
        X509_get_ext_d2i(certificate.get(), NID_authority_key_identifier, nullptr, nullptr)));
    if (authority_id)
        entry.authority_key_id = octets(authority_id->keyid);
    entry.certificate = std::move(certificate);
    return entry;
}

bool same_name(const X509_NAME* a, const X509_NAME* b)
{
    return X509_NAME_cmp(a, b) == 0;
}

unsigned long name_hash(const X509_NAME* name)
{
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    return ok == 1 ? hash : 0;
}

// Whether `entry` signed itself: its issuer is its own subject, and the key that signed it is its own key where
// both identifiers say so.
bool self_signed(const Certificate& entry)
{
    X509* certificate = entry.certificate.get();
    return same_name(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) &&
           (entry.authority_key_id.empty() || entry.subject_key_id.empty() ||
            entry.authority_key_id == entry.subject_key_id);
}

// The certificates in input order, indexed by what an issuer is looked up by. Each list keeps the position of
// its first certificate not yet used, so that building a chain costs time in proportion to the certificates,
// however many share a name.
class IssuerIndex {
public:
    explicit IssuerIndex(std::vector<Certificate>& certificates) : certificates_(certificates)
    {
        for (std::size_t index = 0; index < certificates.size(); ++index) {
            const unsigned long hash = name_hash(X509_get_subject_name(certificates[index].certificate.get()));
            const std::string& key_id = certificates[index].subject_key_id;
            (key_id.empty() ? without_key_id_ : by_key_id_)[{hash, key_id}].indices.push_back(index);
            by_name_[{hash, {}}].indices.push_back(index);
        }
    }

    // The first unused certificate that issued `entry`, or -1.
    std::ptrdiff_t issuer_of(const Certificate& entry)
    {
        const X509_NAME* issuer = X509_get_issuer_name(entry.certificate.get());
        const unsigned long hash = name_hash(issuer);
        if (entry.authority_key_id.empty())
            return first_unused(by_name_, {hash, {}}, issuer);
        // The issuer's key is named: a certificate of another key with the same name did not issue this one.
        const std::ptrdiff_t found = first_unused(by_key_id_, {hash, entry.authority_key_id}, issuer);
        return found >= 0 ? found : first_unused(without_key_id_, {hash, {}}, issuer);
    }

private:
    struct Key {
        unsigned long hash;
        std::string key_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const
        {
            return std::hash<unsigned long>()(key.hash) ^ std::hash<std::string>()(key.key_id);
        }
    };
    struct List {
        std::vector<std::size_t> indices;
        std::size_t first_unused = 0;
    };
    using Lists = std::unordered_map<Key, List, KeyHash>;

    std::ptrdiff_t first_unused(Lists& lists, const Key& key, const X509_NAME* issuer)
    {
        const auto found = lists.find(key);
        if (found == lists.end())
            return -1;
        List& list = found->second;
        while (list.first_unused < list.indices.size() && certificates_[list.indices[list.first_unused]].used)
            ++list.first_unused;
        // Names that only share a hash are passed over, not consumed.
        for (std::size_t at = list.first_unused; at < list.indices.size(); ++at) {
            const Certificate& candidate = certificates_[list.indices[at]];
            if (!candidate.used && same_name(X509_get_subject_name(candidate.certificate.get()), issuer))
                return static_cast<std::ptrdiff_t>(list.indices[at]);
        }
        return -1;
    }

    std::vector<Certificate>& certificates_;
    Lists by_name_;
    Lists by_key_id_;
    Lists without_key_id_;
};

// Hands the key password to PEM_do_header, which wipes its copy.
extern "C" int give_password(char* buffer, int size, int, void* password)
{
    const std::string_view text = static_cast<const SecretBytes*>(password)->view();
    if (text.size() > static_cast<std::size_t>(size))
        return -1;
    std::copy(text.begin(), text.end(), buffer);
    return static_cast<int>(text.size());
}

class KeyDecoder {
public:
    KeyDecoder(const KeyPasswordSupplier& supplier, const WorkLimits& limits)
        : supplier_(supplier), admission_(limits, nullptr)
    {}

    EvpPkeyPtr decode(KeyBlock& block)
    {
        const std::string& file = *block.file;
        const unsigned char* cursor = block.der.get();
        if (block.label == "PRIVATE KEY") {
            const Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, block.length));
            if (!info)
                throw PemError("the private key in " + quoted(file) + " could not be read: " + reason("not PKCS#8"));
            return from_pkcs8(info.get(), file);
        }
        if (block.label == "ENCRYPTED PRIVATE KEY") {
            const X509SigPtr encrypted(d2i_X509_SIG(nullptr, &cursor, block.length));
            if (!encrypted) {
                throw PemError("the private key in " + quoted(file) +
                               " could not be read: " + reason("not an encrypted PKCS#8 key"));
            }
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(encrypted.get(), &algorithm, nullptr);
            admission_.derivation(describe_encryption(algorithm), "the private key in " + quoted(file));
            admission_.admit();
            const SecretBytes& password = password_for(file);
            const Pkcs8InfoPtr info(PKCS8_decrypt_ex(encrypted.get(), password.data(),
                                                     static_cast<int>(password.size()), nullptr, nullptr));
            if (!info)
                throw wrong_password(file);
            return from_pkcs8(info.get(), file);
        }
        return from_traditional(block);
    }

private:
    const SecretBytes& password_for(const std::string& file)
    {
        if (!password_) {
            std::optional<SecretBytes> given = supplier_();
            if (!given || given->empty())
                throw PemError("the private key in " + quoted(file) + " is encrypted, and no key password was given");
            if (given->size() > INT_MAX)
                throw PemError("the key password is too long");
            password_ = std::move(given);
        }
        return *password_;
    }

    static PemError wrong_password(const std::string& file)
    {
        ERR_clear_error();
        return PemError("could not decrypt the private key in " + quoted(file) +
                        ": the key password is wrong, or the key is damaged");
    }

    EvpPkeyPtr from_pkcs8(const PKCS8_PRIV_KEY_INFO* info, const std::string& file)
    {
        weigh_private_key(info, admission_, "the private key in " + quoted(file));
        admission_.admit();
        EvpPkeyPtr key(EVP_PKCS82PKEY(info));
        name_explicit_curve(key.get());
        if (!key)
            throw PemError("the private key in " + quoted(file) + " could not be read: " + reason("unknown key type"));
        return key;
    }

    // OpenSSL's older key blocks, one per algorithm, encrypted (if at all) as their headers say.
    EvpPkeyPtr from_traditional(KeyBlock& block)
    {
        const std::string& file = *block.file;
        int type = EVP_PKEY_EC;
        if (block.label == "RSA PRIVATE KEY")
            type = EVP_PKEY_RSA;
        else if (block.label == "DSA PRIVATE KEY")
            type = EVP_PKEY_DSA;
        EVP_CIPHER_INFO cipher{};
        if (PEM_get_EVP_CIPHER_INFO(block.header.get(), &cipher) != 1) {
            throw PemError("the private key in " + quoted(file) +
                           " is encrypted in a way this program cannot read: " + reason("unknown encryption"));
        }
        if (cipher.cipher != nullptr) {
            // The key derivation of this form is one round of MD5: no cost to admit.
            const SecretBytes& password = password_for(file);
            long length = block.length;
            if (PEM_do_header(&cipher, block.der.get(), &length, give_password, const_cast<SecretBytes*>(&password)) !=
                1) {
                throw wrong_password(file);
            }
            block.length = length;
        }
        // This form has no integrity check: under a wrong password the padding still comes out right about once
        // in 256 tries, and the bytes are then noise. Bytes that do not read as the key are taken for that.
        const bool encrypted = cipher.cipher != nullptr;
        // RSAPrivateKey and DSAPrivateKey begin with a version, then the modulus or the prime p.
        if (!weigh_traditional_key(type, {block.der.get(), static_cast<std::size_t>(block.length)}, admission_,
                                   "the private key in " + quoted(file)) &&
            encrypted) {
            throw wrong_password(file);
        }
        admission_.admit();
        const unsigned char* cursor = block.der.get();
        EvpPkeyPtr key(d2i_PrivateKey_ex(type, nullptr, &cursor, block.length, nullptr, nullptr));
        name_explicit_curve(key.get());
        if (!key && encrypted)
            throw wrong_password(file);
        if (!key) {
            throw PemError("the private key in " + quoted(file) +
                           " could not be read: " + reason("not a key of its kind"));
        }
        return key;
    }

    const KeyPasswordSupplier& supplier_;
    WorkAdmission admission_;
    std::optional<SecretBytes> password_;
};

enum class BlockKind { certificate, key, passed_over, other };

BlockKind kind_of(std::string_view label)
{
    if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE")
        return BlockKind::certificate;
    if (label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" || label == "RSA PRIVATE KEY" ||
        label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY") {
        return BlockKind::key;
    }
    if (label == "EC PARAMETERS")
        return BlockKind::passed_over;
    return BlockKind::other;
}

// Decodes a certificate in carrying_context(): every check of its ASN.1, but not its public key. A trusted
// certificate's trust settings, which follow the certificate itself, are left out.
X509Ptr decode_certificate(const unsigned char* der, long length, const std::string& file)
{
    X509Ptr certificate(reinterpret_cast<X509*>(
        ASN1_item_d2i_ex(nullptr, &der, length, ASN1_ITEM_rptr(X509), carrying_context(), nullptr)));
    if (!certificate) {
        throw PemError(quoted(file) +
                       " holds a certificate that could not be read: " + reason("not an X.509 certificate"));
    }
    return certificate;
}

// The input as one DER certificate, all its bytes; null where it is not one (a DER SEQUENCE that is not a
// certificate, or with bytes after it, is no certificate either). Decoded as decode_certificate decodes.
X509Ptr whole_der_certificate(const PemText& input)
{
    if (input.text.empty() || input.text.front() != 0x30)
        return nullptr;
    const unsigned char* cursor = input.text.data();
    X509Ptr certificate(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(input.text.size()),
                                                                 ASN1_ITEM_rptr(X509), carrying_context(), nullptr)));
    ERR_clear_error();
    if (!certificate || cursor != input.text.data() + input.text.size())
        return nullptr;
    return certificate;
}

}  // namespace

AssembledContents read_pem_bundle(std::span<const PemText> inputs, const KeyPasswordSupplier& key_password,
                                  const WorkLimits& limits)
{
    load_crypto_providers();
    const CleanErrorQueue clean_queue;

    std::vector<KeyBlock> keys;
    std::vector<Certificate> certificates;
    std::unordered_set<std::string> seen;
    for (const PemText& input : inputs) {
        if (input.text.size() > static_cast<std::size_t>(INT_MAX))
            throw PemError(quoted(input.name) + " is too large");
        const BioPtr in(BIO_new_mem_buf(input.text.data(), static_cast<int>(input.text.size())));
        if (!in)
            throw_openssl_error("out of memory");
        for (int blocks = 0;; ++blocks) {
            char* raw_label = nullptr;
            char* raw_header = nullptr;
            unsigned char* raw_der = nullptr;
            long length = 0;
            // In OpenSSL's secure heap, so that the text and the bytes of a key are wiped once read.
            const int read = PEM_read_bio_ex(in.get(), &raw_label, &raw_header, &raw_der, &length,
                                             PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
            const SecureTextPtr label(raw_label);
            SecureTextPtr header(raw_header);
            SecureBytesPtr der(raw_der, SecureBytesDeleter{static_cast<std::size_t>(std::max(length, 0L))});
            if (read != 1) {
                const unsigned long error = ERR_peek_last_error();
                if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
                    ERR_clear_error();
                    if (blocks == 0) {
                        // A certificate in DER, as Windows exports a ".cer", told by its content.
                        if (X509Ptr der_certificate = whole_der_certificate(input)) {
                            const auto* bytes = reinterpret_cast<const char*>(input.text.data());
                            if (seen.emplace(bytes, input.text.size()).second)
                                certificates.push_back(with_key_ids(std::move(der_certificate)));
                            break;
                        }
                        throw PemError(quoted(input.name) +
                                       " is neither PEM (it holds no \"-----BEGIN\" line) nor a DER certificate");
                    }
                    break;
                }
                throw PemError(quoted(input.name) + " holds a damaged PEM block: " + reason("unreadable"));
            }
            switch (kind_of(label.get())) {
            case BlockKind::certificate:
                // The same certificate given twice (a certificate file and a full chain, say) is kept once.
                if (const std::int64_t extensions = extension_count({der.get(), static_cast<std::size_t>(length)});
                    extensions > limits.extensions) {
                    throw WorkRefused(quoted(input.name) + " holds a certificate with " + group_thousands(extensions) +
                                      " extensions, more than this program reads (" +
                                      group_thousands(limits.extensions) + ")");
                }
                if (seen.emplace(reinterpret_cast<const char*>(der.get()), static_cast<std::size_t>(length)).second)
                    certificates.push_back(with_key_ids(decode_certificate(der.get(), length, input.name)));
                break;
            case BlockKind::key:
                keys.push_back({&input.name, label.get(), std::move(header), std::move(der), length});
                break;
            case BlockKind::passed_over: break;
            case BlockKind::other:
                throw PemError(quoted(input.name) + " holds a \"" + std::string(label.get()) +
                               "\" block, which is neither a private key nor a certificate");
            }
        }
    }

    if (keys.empty())
        throw PemError("the files hold no private key", true);
    if (keys.size() > 1) {
        std::string names;
        for (std::size_t index = 0; index < keys.size(); ++index)
            names += (index == 0 ? "" : index + 1 == keys.size() ? " and " : ", ") + quoted(*keys[index].file);
        throw PemError("the files hold " + std::to_string(keys.size()) + " private keys (in " + names +
                       "); a bundle takes one");
    }
    KeyDecoder decoder(key_password, limits);
    AssembledContents bundle;
    bundle.contents.private_key = decoder.decode(keys.front());
    EVP_PKEY* key = bundle.contents.private_key.get();

    const PublicKeyMatcher matcher(key);
    std::size_t key_certificate = certificates.size();
    for (std::size_t at = 0; at < certificates.size() && key_certificate == certificates.size(); ++at) {
        if (matcher.holds_key(certificates[at].certificate))
            key_certificate = at;
    }
    if (key_certificate == certificates.size()) {
        throw PemError("the files hold no certificate for the private key in " + quoted(*keys.front().file) +
                       (certificates.empty() ? " (they hold no certificate at all)" : ""));
    }

    // From the key's certificate toward its root, then the rest in input order.
    IssuerIndex index(certificates);
    std::vector<std::size_t> chain;
    certificates[key_certificate].used = true;
    for (std::size_t at = key_certificate; !self_signed(certificates[at]);) {
        const std::ptrdiff_t issuer = index.issuer_of(certificates[at]);
        if (issuer < 0)
            break;
        at = static_cast<std::size_t>(issuer);
        certificates[at].used = true;
        chain.push_back(at);
    }
    bundle.contents.certificate = std::move(certificates[key_certificate].certificate);
    for (const std::size_t at : chain)
        bundle.contents.additional_certificates.push_back(
            CarriedCertificate::copy_of(certificates[at].certificate.get()));
    bundle.chain_length = chain.size();
    for (Certificate& entry : certificates) {
        if (!entry.used)
            bundle.contents.additional_certificates.push_back(CarriedCertificate::copy_of(entry.certificate.get()));
    }
    return bundle;
}

}  // namespace pfx
