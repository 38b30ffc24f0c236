#include "pkcs12/pfx_encode.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>

#include "crypto/crypto_providers.h"
#include "crypto/der.h"
#include "crypto/openssl_error.h"
#include "crypto/pbe_params.h"
#include "text/text.h"
#include "work/side_by_side.h"
#include "work/work_cost.h"
#include "x509/certificate.h"

namespace pfx {

namespace {

using der::Bytes;

// The DER of the object identifiers written here.
constexpr unsigned char data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char encrypted_data_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};
constexpr unsigned char certificate_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
constexpr unsigned char x509_certificate_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
constexpr unsigned char crl_bag_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x04};
constexpr unsigned char x509_crl_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x17, 0x01};
constexpr unsigned char friendly_name_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};
constexpr unsigned char local_key_id_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};

// The certificate's SHA-1 digest as its local key ID, the value OpenSSL and Windows give the pair.
struct LocalKeyId {
    unsigned char bytes[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    Bytes span() const { return {bytes, length}; }
};

// The friendly name as a BMPString's contents, and Windows' key-provider attributes, each whole: what the key's
// bag carries besides its local key ID.
struct KeyNaming {
    std::vector<unsigned char> friendly_name;
    const std::vector<std::vector<unsigned char>>* provider_attributes = nullptr;
};

void name_and_tie(PKCS12_SAFEBAG* bag, const LocalKeyId* id, const KeyNaming& naming)
{
    if (PKCS12_add1_attr_by_NID(bag, NID_friendlyName, V_ASN1_BMPSTRING, naming.friendly_name.data(),
                                static_cast<int>(naming.friendly_name.size())) != 1) {
        throw_openssl_error("the friendly name could not be set");
    }
    if (id != nullptr &&
        PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(id->bytes), static_cast<int>(id->length)) != 1)
        throw_openssl_error("the local key ID could not be set");
    if (naming.provider_attributes == nullptr || naming.provider_attributes->empty())
        return;
    // OpenSSL adds an attribute of one value or none, never one as it stands; the bag's own list (which the
    // friendly name above has made) takes each of these whole, so that it is carried exactly as it came.
    auto* attributes = const_cast<STACK_OF(X509_ATTRIBUTE)*>(PKCS12_SAFEBAG_get0_attrs(bag));
    if (attributes == nullptr)
        throw OpenSslError("the key's attributes could not be set");
    for (const std::vector<unsigned char>& encoded : *naming.provider_attributes) {
        const unsigned char* cursor = encoded.data();
        X509AttributePtr attribute(d2i_X509_ATTRIBUTE(nullptr, &cursor, static_cast<long>(encoded.size())));
        if (!attribute || sk_X509_ATTRIBUTE_push(attributes, attribute.get()) <= 0)
            throw_openssl_error("a key-provider attribute could not be carried");
        attribute.release();  // now owned by the bag
    }
}

// Whether `encryption` names a password-based scheme of its own (such as PKCS#12's) rather than a cipher for
// PBES2; PKCS12_pack_p7encdata_ex tells them apart the same way.
bool is_pkcs12_scheme(int encryption)
{
    return EVP_PBE_find(EVP_PBE_TYPE_OUTER, encryption, nullptr, nullptr, nullptr) == 1;
}

// A new encryption scheme with a random salt (and IV), as OpenSSL's encoder makes it.
X509AlgorPtr new_scheme(const Pkcs12Protection& protection)
{
    X509AlgorPtr scheme(is_pkcs12_scheme(protection.encryption)
                            ? PKCS5_pbe_set_ex(protection.encryption, protection.iterations, nullptr,
                                               protection.encryption_salt_length, nullptr)
                            : PKCS5_pbe2_set_iv_ex(EVP_get_cipherbynid(protection.encryption), protection.iterations,
                                                   nullptr, protection.encryption_salt_length, nullptr,
                                                   NID_hmacWithSHA256, nullptr));
    if (!scheme)
        throw_openssl_error("the encryption could not be set up");
    return scheme;
}

// The key as a shrouded key bag under `scheme` (which it takes), named and tied to its certificate, in a
// SafeContents of its own.
std::vector<unsigned char> key_contents(EVP_PKEY* key, std::string_view password, X509AlgorPtr scheme,
                                        const LocalKeyId* id, const KeyNaming& naming)
{
    Pkcs8InfoPtr key_info(EVP_PKEY2PKCS8(key));
    if (!key_info)
        throw_openssl_error("the private key could not be encoded");
    X509SigPtr encrypted(PKCS8_set0_pbe_ex(password.data(), static_cast<int>(password.size()), key_info.get(),
                                           scheme.get(), nullptr, nullptr));
    if (!encrypted)
        throw_openssl_error("the private key could not be encrypted");
    scheme.release();  // now owned by `encrypted`
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    if (!bag)
        throw_openssl_error("out of memory");
    encrypted.release();  // now owned by `bag`
    name_and_tie(bag.get(), id, naming);
    SafeBagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
    if (!bags || sk_PKCS12_SAFEBAG_push(bags.get(), bag.get()) <= 0)
        throw_openssl_error("out of memory");
    bag.release();  // now owned by `bags`
    unsigned char* raw = nullptr;
    const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(bags.get()), &raw, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    const OpenSslBytesPtr owned(raw);
    if (length <= 0)
        throw_openssl_error("the private key could not be packed");
    // The SafeContents holds the key encrypted; it is wiped all the same, like everything near a key.
    std::vector<unsigned char> contents(raw, raw + length);
    OPENSSL_cleanse(raw, static_cast<std::size_t>(length));
    return contents;
}

// An attribute, SEQUENCE { type, SET { value } }.
std::vector<unsigned char> attribute(Bytes type, unsigned char value_identifier, Bytes value)
{
    std::vector<unsigned char> inner;
    der::append(inner, der::object_identifier, type);
    der::append(inner, der::set, der::bytes_of(der::element(value_identifier, value)));
    return der::element(der::sequence, der::bytes_of(inner));
}

// The attributes of the key's certificate, as OpenSSL writes them for the friendly name and the local key ID: a
// SET OF in DER, its elements in the order of their encodings.
std::vector<unsigned char> key_certificate_attributes(const LocalKeyId& id, const KeyNaming& naming)
{
    std::vector<std::vector<unsigned char>> attributes{
        attribute(friendly_name_oid, der::bmp_string, der::bytes_of(naming.friendly_name)),
        attribute(local_key_id_oid, der::octet_string, id.span())};
    std::sort(attributes.begin(), attributes.end());
    std::vector<unsigned char> all;
    for (const std::vector<unsigned char>& each : attributes)
        all.insert(all.end(), each.begin(), each.end());
    return der::element(der::set, der::bytes_of(all));
}

// The sizes of a certificate bag, SafeBag { certBag, [0] { CertBag { x509Certificate, [0] { OCTET STRING } } },
// attributes }, around a certificate of `size` bytes: each element whole, header included, or its contents.
struct BagSizes {
    std::size_t octets;       // OCTET STRING, whole
    std::size_t inner_value;  // [0] around it, whole
    std::size_t cert_fields;  // CertBag's contents
    std::size_t cert_bag;     // CertBag, whole
    std::size_t value;        // [0] around it, whole
    std::size_t bag_fields;   // SafeBag's contents
    std::size_t whole;        // SafeBag, whole
};

BagSizes bag_sizes(std::size_t size, std::size_t attributes)
{
    BagSizes sizes{};
    sizes.octets = der::header_size(size) + size;
    sizes.inner_value = der::header_size(sizes.octets) + sizes.octets;
    sizes.cert_fields = der::header_size(sizeof x509_certificate_oid) + sizeof x509_certificate_oid + sizes.inner_value;
    sizes.cert_bag = der::header_size(sizes.cert_fields) + sizes.cert_fields;
    sizes.value = der::header_size(sizes.cert_bag) + sizes.cert_bag;
    sizes.bag_fields =
        der::header_size(sizeof certificate_bag_oid) + sizeof certificate_bag_oid + sizes.value + attributes;
    sizes.whole = der::header_size(sizes.bag_fields) + sizes.bag_fields;
    return sizes;
}

// Everything of a certificate bag before the certificate's bytes (the attributes follow those).
void append_bag_header(std::vector<unsigned char>& out, std::size_t size, std::size_t attributes)
{
    const BagSizes sizes = bag_sizes(size, attributes);
    der::append_header(out, der::sequence, sizes.bag_fields);
    der::append(out, der::object_identifier, certificate_bag_oid);
    der::append_header(out, der::context(0), sizes.cert_bag);
    der::append_header(out, der::sequence, sizes.cert_fields);
    der::append(out, der::object_identifier, x509_certificate_oid);
    der::append_header(out, der::context(0), sizes.octets);
    der::append_header(out, der::octet_string, size);
}

// A non-negative INTEGER's contents.
std::vector<unsigned char> integer_contents(std::uint64_t value)
{
    std::vector<unsigned char> contents;
    do {
        contents.insert(contents.begin(), static_cast<unsigned char>(value & 0xFF));
        value >>= 8;
    } while (value > 0);
    if ((contents.front() & 0x80) != 0)
        contents.insert(contents.begin(), 0);
    return contents;
}

// Runs `work`, keeping what it throws for the caller to throw again in order; returns whether it succeeded.
template <typename Work>
bool kept(std::exception_ptr& failure, Work&& work)
{
    try {
        work();
        return true;
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
}

}  // namespace

SecretBytes encode_pfx(const PfxContents& contents, const std::optional<SecretBytes>& password,
                       const Pkcs12Protection& protection, WorkProgress* progress, const KeyAttributes* carried)
{
    load_crypto_providers();
    CleanErrorQueue clean_queue;
    // PKCS#12 readers take the password as a C string, up to its first NUL byte; so does open_pfx. The new
    // bundle is protected with exactly those bytes, so that it opens with the password that opened the input.
    const std::string_view effective = password ? std::string_view(password->data()) : std::string_view();
    if (effective.empty())
        throw OpenSslError("the password is empty, and the new bundle's encryption needs a password of at least one "
                           "character");
    if (effective.size() > static_cast<std::size_t>(INT_MAX))
        throw OpenSslError("the password is too long");
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");
    const int password_length = static_cast<int>(effective.size());

    // The certificates in the order they are written, the key's first, with its friendly name and key ID.
    std::vector<unsigned char> key_certificate_der;
    std::optional<LocalKeyId> key_id;
    std::vector<Bytes> certificates;
    certificates.reserve(contents.additional_certificates.size() + 1);
    if (contents.certificate) {
        key_certificate_der = certificate_encoding(contents.certificate.get());
        if (key_certificate_der.empty())
            throw_openssl_error("a certificate could not be encoded");
        key_id.emplace();
        if (!certificate_digest(der::bytes_of(key_certificate_der), EVP_sha1(), key_id->bytes, &key_id->length))
            throw_openssl_error("the certificate's key ID could not be computed");
        certificates.push_back(der::bytes_of(key_certificate_der));
    }
    for (const CarriedCertificate& certificate : contents.additional_certificates)
        certificates.push_back(certificate.der());
    KeyNaming naming;
    naming.friendly_name =
        utf8_to_utf16be(carried != nullptr && carried->friendly_name ? *carried->friendly_name : upgrade_friendly_name);
    if (naming.friendly_name.size() > static_cast<std::size_t>(INT_MAX))
        throw OpenSslError("the friendly name is too long");
    if (carried != nullptr)
        naming.provider_attributes = &carried->windows_provider;
    const std::vector<unsigned char> attributes =
        key_id ? key_certificate_attributes(*key_id, naming) : std::vector<unsigned char>();
    std::size_t bags_size = 0;
    for (std::size_t index = 0; index < certificates.size(); ++index) {
        const std::size_t own_attributes = index == 0 && key_id ? attributes.size() : 0;
        bags_size += bag_sizes(certificates[index].size(), own_attributes).whole;
    }
    // The revocation lists follow the certificates in their part, each as SafeBag { crlBag, [0] { CRLBag {
    // x509CRL, [0] { OCTET STRING } } } }, without attributes.
    std::vector<std::vector<unsigned char>> crl_bags;
    crl_bags.reserve(contents.crls.size());
    for (const std::vector<unsigned char>& crl : contents.crls) {
        std::vector<unsigned char> crl_bag = der::element(der::object_identifier, x509_crl_oid);
        der::append(crl_bag, der::context(0), der::bytes_of(der::element(der::octet_string, der::bytes_of(crl))));
        std::vector<unsigned char> fields = der::element(der::object_identifier, crl_bag_oid);
        der::append(fields, der::context(0), der::bytes_of(der::element(der::sequence, der::bytes_of(crl_bag))));
        crl_bags.push_back(der::element(der::sequence, der::bytes_of(fields)));
        bags_size += crl_bags.back().size();
    }
    const std::size_t safe_contents = der::header_size(bags_size) + bags_size;

    X509AlgorPtr key_scheme = new_scheme(protection);
    const X509AlgorPtr certificate_scheme = certificates.empty() && crl_bags.empty() ? nullptr : new_scheme(protection);
    std::vector<unsigned char> mac_salt(static_cast<std::size_t>(protection.mac_salt_length));
    const EVP_MD* mac_digest = EVP_get_digestbynid(protection.mac_digest);
    if (mac_digest == nullptr || RAND_bytes(mac_salt.data(), static_cast<int>(mac_salt.size())) != 1)
        throw_openssl_error("the integrity MAC could not be set up");
    const int mac_size = EVP_MD_get_size(mac_digest);

    // Every derivation is weighed and admitted before any runs.
    WorkAdmission admission(default_work_limits, progress);
    const double key_cost = admission.derivation(describe_encryption(key_scheme.get()), "the new key's encryption");
    const double certificates_cost =
        certificate_scheme
            ? admission.derivation(describe_encryption(certificate_scheme.get()), "the new certificates' encryption") +
                  bytes_microseconds(safe_contents)
            : 0;
    const double mac_cost =
        admission.mac(OBJ_nid2sn(protection.mac_digest), protection.iterations, "the new integrity MAC") +
        bytes_microseconds(safe_contents);
    admission.add(bytes_microseconds(safe_contents));
    admission.admit(certificate_scheme ? 3 : 2);
    ProgressTally tally(progress, admission);

    // The bundle is written into one buffer: its outer headers, whose lengths are known last, go into the room
    // kept in front, and the result is moved to the start at the end.
    constexpr std::size_t room = 64;
    std::vector<unsigned char> out(room);
    std::size_t ciphertext_at = 0;
    std::size_t ciphertext_size = 0;
    if (certificate_scheme) {
        // ContentInfo { encryptedData, [0] { EncryptedData { 0, EncryptedContentInfo { data, algorithm, [0]
        // IMPLICIT ciphertext } } } }, the ciphertext of a block cipher padded to the next whole block.
        int cipher = protection.encryption;
        if (is_pkcs12_scheme(protection.encryption))
            EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.encryption, &cipher, nullptr, nullptr);
        const EVP_CIPHER* chosen = EVP_get_cipherbynid(cipher);
        const int block = chosen != nullptr ? EVP_CIPHER_get_block_size(chosen) : 16;
        ciphertext_size = block > 1 ? (safe_contents / static_cast<std::size_t>(block) + 1) * block : safe_contents;
        unsigned char* raw = nullptr;
        const int algorithm_length = i2d_X509_ALGOR(certificate_scheme.get(), &raw);
        const OpenSslBytesPtr algorithm(raw);
        if (algorithm_length <= 0)
            throw_openssl_error("the certificates' encryption could not be encoded");
        const std::size_t encrypted_content = der::header_size(sizeof data_oid) + sizeof data_oid +
                                              static_cast<std::size_t>(algorithm_length) +
                                              der::header_size(ciphertext_size) + ciphertext_size;
        const std::size_t encrypted_data = 3 + der::header_size(encrypted_content) + encrypted_content;
        const std::size_t wrapped = der::header_size(encrypted_data) + encrypted_data;
        const std::size_t fields = der::header_size(sizeof encrypted_data_oid) + sizeof encrypted_data_oid +
                                   der::header_size(wrapped) + wrapped;
        der::append_header(out, der::sequence, fields);
        der::append(out, der::object_identifier, encrypted_data_oid);
        der::append_header(out, der::context(0), wrapped);
        der::append_header(out, der::sequence, encrypted_data);
        static constexpr unsigned char version_zero[] = {der::integer, 0x01, 0x00};
        out.insert(out.end(), std::begin(version_zero), std::end(version_zero));
        der::append_header(out, der::sequence, encrypted_content);
        der::append(out, der::object_identifier, data_oid);
        out.insert(out.end(), raw, raw + algorithm_length);
        der::append_header(out, der::context_primitive(0), ciphertext_size);
        ciphertext_at = out.size();
        // Room for the key's part and the MAC too, so that appending them does not move the certificates' part:
        // moving it would hold it twice, and a vector grown by appending keeps up to twice what it holds. The
        // largest key this program opens (RSA of 16,384 bits) takes under 10 KiB encrypted; a larger one only
        // costs a move.
        constexpr std::size_t key_and_mac_room = 16 * 1024;
        out.reserve(ciphertext_at + ciphertext_size + key_and_mac_room);
        out.resize(ciphertext_at + ciphertext_size);
    }

    // The three key derivations are independent of one another: the key's encryption, the certificates' (which
    // encrypts them bag by bag straight into the buffer), and the MAC's key (the MAC itself covers both parts,
    // so it is computed last). They run side by side; failures are taken in the order OpenSSL's encoder meets
    // them: the certificates, the key, the MAC.
    std::vector<unsigned char> key_part;
    std::vector<unsigned char> mac_key(static_cast<std::size_t>(std::max(mac_size, 1)));
    std::exception_ptr failures[3];
    std::vector<Step> steps;
    if (certificate_scheme) {
        steps.push_back({certificates_cost, [&] {
                             return kept(failures[0], [&] {
                                 const OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
                                 if (!context || EVP_PBE_CipherInit_ex(certificate_scheme->algorithm, effective.data(),
                                                                       password_length, certificate_scheme->parameter,
                                                                       context.get(), 1, nullptr, nullptr) != 1) {
                                     throw_openssl_error("the certificates could not be encrypted");
                                 }
                                 unsigned char* at = out.data() + ciphertext_at;
                                 std::vector<unsigned char> piece;
                                 auto encrypt = [&](Bytes plain) {
                                     int written = 0;
                                     if (EVP_CipherUpdate(context.get(), at, &written, plain.data(),
                                                          static_cast<int>(plain.size())) != 1)
                                         throw_openssl_error("the certificates could not be encrypted");
                                     at += written;
                                 };
                                 der::append_header(piece, der::sequence, bags_size);
                                 encrypt(der::bytes_of(piece));
                                 for (std::size_t index = 0; index < certificates.size(); ++index) {
                                     const bool named = index == 0 && key_id;
                                     piece.clear();
                                     append_bag_header(piece, certificates[index].size(),
                                                       named ? attributes.size() : 0);
                                     encrypt(der::bytes_of(piece));
                                     encrypt(certificates[index]);
                                     if (named)
                                         encrypt(der::bytes_of(attributes));
                                 }
                                 for (const std::vector<unsigned char>& crl_bag : crl_bags)
                                     encrypt(der::bytes_of(crl_bag));
                                 int written = 0;
                                 if (EVP_CipherFinal_ex(context.get(), at, &written) != 1)
                                     throw_openssl_error("the certificates could not be encrypted");
                                 at += written;
                                 if (at != out.data() + ciphertext_at + ciphertext_size)
                                     throw OpenSslError("the certificates' encryption did not come out at its length");
                             });
                         }});
    }
    steps.push_back({key_cost, [&] {
                         return kept(failures[1], [&] {
                             key_part = key_contents(contents.private_key.get(), effective, std::move(key_scheme),
                                                     key_id ? &*key_id : nullptr, naming);
                         });
                     }});
    steps.push_back({mac_cost, [&] {
                         return kept(failures[2], [&] {
                             if (PKCS12_key_gen_utf8_ex(effective.data(), password_length, mac_salt.data(),
                                                        static_cast<int>(mac_salt.size()), PKCS12_MAC_ID,
                                                        protection.iterations, mac_size, mac_key.data(), mac_digest,
                                                        nullptr, nullptr) != 1) {
                                 throw_openssl_error("the integrity MAC could not be computed");
                             }
                         });
                     }});
    if (steps.size() > 1) {
        int cipher = protection.encryption;
        int digest = NID_sha256;
        const bool pkcs12_scheme =
            EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.encryption, &cipher, &digest, nullptr) == 1;
        fetch_ahead(OBJ_nid2sn(digest), pkcs12_scheme ? "PKCS12KDF" : "PBKDF2", OBJ_nid2sn(cipher));
        fetch_ahead(OBJ_nid2sn(protection.mac_digest), "PKCS12KDF", nullptr);
    }
    // A step that failed kept its exception: the first in order is thrown again (no step after it started).
    if (run_side_by_side(steps, tally) < steps.size()) {
        for (const std::exception_ptr& failure : failures) {
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    // ContentInfo { data, [0] { OCTET STRING { the key's SafeContents } } }.
    const std::size_t key_octets = der::header_size(key_part.size()) + key_part.size();
    const std::size_t key_wrapped = der::header_size(key_octets) + key_octets;
    der::append_header(out, der::sequence, der::header_size(sizeof data_oid) + sizeof data_oid + key_wrapped);
    der::append(out, der::object_identifier, data_oid);
    der::append_header(out, der::context(0), key_octets);
    der::append(out, der::octet_string, der::bytes_of(key_part));

    // The AuthenticatedSafe's header in front of its parts, then the MAC over all of it.
    const std::size_t parts_size = out.size() - room;
    std::vector<unsigned char> header;
    der::append_header(header, der::sequence, parts_size);
    const std::size_t safe_at = room - header.size();
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(safe_at));
    const std::size_t safe_size = out.size() - safe_at;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(mac_digest, mac_key.data(), mac_size, out.data() + safe_at, safe_size, mac, &mac_length) == nullptr)
        throw_openssl_error("the integrity MAC could not be computed");
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
    tally.advance(0);

    // MacData { DigestInfo { AlgorithmIdentifier { digest, NULL }, OCTET STRING }, OCTET STRING salt,
    // iterations }; an iteration count of one is the default and left out, as OpenSSL leaves it out.
    std::vector<unsigned char> algorithm_fields;
    der::append(algorithm_fields, der::object_identifier,
                {OBJ_get0_data(OBJ_nid2obj(protection.mac_digest)), OBJ_length(OBJ_nid2obj(protection.mac_digest))});
    algorithm_fields.push_back(der::null);
    algorithm_fields.push_back(0x00);
    std::vector<unsigned char> digest_info = der::element(der::sequence, der::bytes_of(algorithm_fields));
    der::append(digest_info, der::octet_string, {mac, mac_length});
    std::vector<unsigned char> mac_fields = der::element(der::sequence, der::bytes_of(digest_info));
    der::append(mac_fields, der::octet_string, der::bytes_of(mac_salt));
    if (protection.iterations > 1)
        der::append(mac_fields, der::integer,
                    der::bytes_of(integer_contents(static_cast<std::uint64_t>(protection.iterations))));
    der::append(out, der::sequence, der::bytes_of(mac_fields));

    // PFX { 3, ContentInfo { data, [0] { OCTET STRING { AuthenticatedSafe } } }, MacData }.
    const std::size_t safe_octets = der::header_size(safe_size) + safe_size;
    const std::size_t safe_wrapped = der::header_size(safe_octets) + safe_octets;
    const std::size_t content_info_fields = der::header_size(sizeof data_oid) + sizeof data_oid + safe_wrapped;
    const std::size_t content_info = der::header_size(content_info_fields) + content_info_fields;
    const std::size_t pfx_fields = 3 + content_info + (out.size() - safe_at - safe_size);
    header.clear();
    der::append_header(header, der::sequence, pfx_fields);
    static constexpr unsigned char version_three[] = {der::integer, 0x01, 0x03};
    header.insert(header.end(), std::begin(version_three), std::end(version_three));
    der::append_header(header, der::sequence, content_info_fields);
    der::append(header, der::object_identifier, data_oid);
    der::append_header(header, der::context(0), safe_octets);
    der::append_header(header, der::octet_string, safe_size);
    if (header.size() > safe_at)
        throw OpenSslError("the bundle's headers did not fit");
    const std::size_t start = safe_at - header.size();
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
    out.reserve(out.size() + 1);
    return SecretBytes::adopt(std::move(out));
}

}  // namespace pfx
