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
#include "pkcs12/pbmac1.h"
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

// The password as PKCS#12 readers take it: a C string, up to its first NUL byte (as open_pfx takes it too), so
// that the new bundle opens with the password that opened the input. Throws where the encryption cannot use it.
std::string_view effective_password(const std::optional<SecretBytes>& password)
{
    const std::string_view effective = password ? std::string_view(password->data()) : std::string_view();
    if (effective.empty())
        throw OpenSslError("the password is empty, and the new bundle's encryption needs a password of at least one "
                           "character");
    if (effective.size() > static_cast<std::size_t>(INT_MAX))
        throw OpenSslError("the password is too long");
    return effective;
}

// The bundle's contents as they are written: the certificates in order, the key's first with its friendly name
// and key ID, then the revocation lists; and the size of the certificates' SafeContents they make.
struct Layout {
    Layout() = default;
    Layout(Layout&&) = default;  // `certificates` points into `key_certificate_der`, which a move keeps in place
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    std::vector<unsigned char> key_certificate_der;
    std::optional<LocalKeyId> key_id;
    std::vector<Bytes> certificates;
    KeyNaming naming;
    std::vector<unsigned char> attributes;  // of the key's certificate, when there is one
    std::vector<std::vector<unsigned char>> crl_bags;
    std::size_t bags_size = 0;
    std::size_t safe_contents = 0;  // the certificates' SafeContents, whole

    bool has_certificate_part() const { return !certificates.empty() || !crl_bags.empty(); }
};

Layout lay_out(const PfxContents& contents, const KeyAttributes* carried)
{
    Layout layout;
    layout.certificates.reserve(contents.additional_certificates.size() + 1);
    if (contents.certificate) {
        layout.key_certificate_der = certificate_encoding(contents.certificate.get());
        if (layout.key_certificate_der.empty())
            throw_openssl_error("a certificate could not be encoded");
        LocalKeyId& id = layout.key_id.emplace();
        if (!certificate_digest(der::bytes_of(layout.key_certificate_der), EVP_sha1(), id.bytes, &id.length))
            throw_openssl_error("the certificate's key ID could not be computed");
        layout.certificates.push_back(der::bytes_of(layout.key_certificate_der));
    }
    for (const CarriedCertificate& certificate : contents.additional_certificates)
        layout.certificates.push_back(certificate.der());
    layout.naming.friendly_name =
        utf8_to_utf16be(carried != nullptr && carried->friendly_name ? *carried->friendly_name : upgrade_friendly_name);
    if (layout.naming.friendly_name.size() > static_cast<std::size_t>(INT_MAX))
        throw OpenSslError("the friendly name is too long");
    if (carried != nullptr)
        layout.naming.provider_attributes = &carried->windows_provider;
    if (layout.key_id)
        layout.attributes = key_certificate_attributes(*layout.key_id, layout.naming);
    for (std::size_t index = 0; index < layout.certificates.size(); ++index) {
        const std::size_t own_attributes = index == 0 && layout.key_id ? layout.attributes.size() : 0;
        layout.bags_size += bag_sizes(layout.certificates[index].size(), own_attributes).whole;
    }
    // The revocation lists follow the certificates in their part, each as SafeBag { crlBag, [0] { CRLBag {
    // x509CRL, [0] { OCTET STRING } } } }, without attributes.
    layout.crl_bags.reserve(contents.crls.size());
    for (const std::vector<unsigned char>& crl : contents.crls) {
        std::vector<unsigned char> crl_bag = der::element(der::object_identifier, x509_crl_oid);
        der::append(crl_bag, der::context(0), der::bytes_of(der::element(der::octet_string, der::bytes_of(crl))));
        std::vector<unsigned char> fields = der::element(der::object_identifier, crl_bag_oid);
        der::append(fields, der::context(0), der::bytes_of(der::element(der::sequence, der::bytes_of(crl_bag))));
        layout.crl_bags.push_back(der::element(der::sequence, der::bytes_of(fields)));
        layout.bags_size += layout.crl_bags.back().size();
    }
    layout.safe_contents = der::header_size(layout.bags_size) + layout.bags_size;
    return layout;
}

// The HMAC object identifier over `digest`, which PBMAC1 names for its PRF and its MAC; NID_undef for a digest
// the writer does not take.
int hmac_over(int digest)
{
    switch (digest) {
    case NID_sha256: return NID_hmacWithSHA256;
    case NID_sha384: return NID_hmacWithSHA384;
    case NID_sha512: return NID_hmacWithSHA512;
    default: return NID_undef;
    }
}

// The integrity MAC of the new bundle: set up (its salt drawn) before any work is admitted, its key derived as one
// of the steps that run side by side, and the MAC computed last over the AuthenticatedSafe. The key is held in
// SecretBytes from the moment it is derived, so that it is wiped on every path, cancel and failure included.
class NewMac {
public:
    explicit NewMac(const Pkcs12Protection& protection)
        : protection_(protection),
          digest_(EVP_get_digestbynid(protection.mac_digest)),
          salt_(static_cast<std::size_t>(std::max(protection.mac_salt_length, 0)))
    {
        if (digest_ == nullptr || salt_.empty() || RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1)
            throw_openssl_error("the integrity MAC could not be set up");
        if (protection.mac != Pkcs12Protection::Mac::pbmac1)
            return;
        if (is_pkcs12_scheme(protection.encryption))
            throw OpenSslError("a PBMAC1 integrity MAC is written only with PBES2 encryption: a PKCS#12 scheme would "
                               "bring back the key derivation PBMAC1 is there to avoid");
        const int hmac = hmac_over(protection.mac_digest);
        if (hmac == NID_undef)
            throw OpenSslError("the PBMAC1 integrity MAC is written with SHA-256, SHA-384 or SHA-512 only");
        pbmac1_ = Pbmac1Writing{.prf = hmac,
                                .hmac = hmac,
                                .salt = salt_,
                                .iterations = protection.iterations,
                                .key_length = EVP_MD_get_size(digest_)};
    }

    // Weighs the MAC's derivation and the bytes it covers with `admission`; returns the step's cost.
    double weigh(WorkAdmission& admission, std::size_t covered) const
    {
        const double derivation =
            pbmac1_
                ? admission.derivation(pbmac1_derivation(pbmac1_as_read(*pbmac1_)), "the new integrity MAC")
                : admission.mac(OBJ_nid2sn(protection_.mac_digest), protection_.iterations, "the new integrity MAC");
        return derivation + bytes_microseconds(covered);
    }

    // The algorithms the derivation fetches, fetched before the steps run side by side.
    void fetch_ahead_its_algorithms() const
    {
        fetch_ahead(OBJ_nid2sn(protection_.mac_digest), pbmac1_ ? "PBKDF2" : "PKCS12KDF", nullptr);
    }

    // The costly step: the MAC's key from `password`.
    void derive_key(std::string_view password)
    {
        if (pbmac1_) {
            key_ = pbmac1_key(*pbmac1_, password);
            return;
        }
        const int size = EVP_MD_get_size(digest_);
        SecretBytes key = SecretBytes::of_size(static_cast<std::size_t>(std::max(size, 1)));
        if (PKCS12_key_gen_utf8_ex(password.data(), static_cast<int>(password.size()), salt_.data(),
                                   static_cast<int>(salt_.size()), PKCS12_MAC_ID, protection_.iterations, size,
                                   reinterpret_cast<unsigned char*>(key.writable().data()), digest_, nullptr,
                                   nullptr) != 1) {
            throw_openssl_error("the integrity MAC could not be computed");
        }
        key_ = std::move(key);
    }

    // MacData { DigestInfo { algorithm, OCTET STRING mac }, OCTET STRING salt, iterations } over `covered`; the
    // key is wiped once it is used. The classic MAC's algorithm is { digest, NULL }, and an iteration count of
    // one, the default, is left out as OpenSSL leaves it out. PBMAC1's parameters carry its salt and count, and
    // the two fields of its own that readers ignore are written as RFC 9579's examples write them: the salt
    // "NOT USED", the count one (left out).
    std::vector<unsigned char> mac_data(Bytes covered)
    {
        std::vector<unsigned char> algorithm;
        std::vector<unsigned char> value;
        if (pbmac1_) {
            algorithm = pbmac1_algorithm(*pbmac1_);
            value = pbmac1_mac(*pbmac1_, key_, covered);
        } else {
            unsigned char mac[EVP_MAX_MD_SIZE];
            unsigned int mac_length = 0;
            if (HMAC(digest_, key_.data(), static_cast<int>(key_.size()), covered.data(), covered.size(), mac,
                     &mac_length) == nullptr)
                throw_openssl_error("the integrity MAC could not be computed");
            value.assign(mac, mac + mac_length);
            const ASN1_OBJECT* digest = OBJ_nid2obj(protection_.mac_digest);
            std::vector<unsigned char> fields =
                der::element(der::object_identifier, {OBJ_get0_data(digest), OBJ_length(digest)});
            fields.push_back(der::null);
            fields.push_back(0x00);
            algorithm = der::element(der::sequence, der::bytes_of(fields));
        }
        key_ = SecretBytes();

        std::vector<unsigned char> digest_info = std::move(algorithm);
        der::append(digest_info, der::octet_string, der::bytes_of(value));
        std::vector<unsigned char> fields = der::element(der::sequence, der::bytes_of(digest_info));
        static constexpr unsigned char not_used[] = {'N', 'O', 'T', ' ', 'U', 'S', 'E', 'D'};
        der::append(fields, der::octet_string, pbmac1_ ? Bytes(not_used) : der::bytes_of(salt_));
        if (!pbmac1_ && protection_.iterations > 1)
            der::append(fields, der::integer,
                        der::bytes_of(integer_contents(static_cast<std::uint64_t>(protection_.iterations))));
        return der::element(der::sequence, der::bytes_of(fields));
    }

private:
    const Pkcs12Protection& protection_;
    const EVP_MD* digest_;
    std::vector<unsigned char> salt_;
    std::optional<Pbmac1Writing> pbmac1_;
    SecretBytes key_;
};

// The bundle is written into one buffer: its outer headers, whose lengths are known last, go into the room kept
// in front, and the result is moved to the start at the end.
constexpr std::size_t header_room = 64;

// Where the certificates' ciphertext goes in the buffer.
struct CiphertextSlot {
    std::size_t at = 0;
    std::size_t size = 0;
};

// Appends the certificates' part up to its ciphertext, ContentInfo { encryptedData, [0] { EncryptedData { 0,
// EncryptedContentInfo { data, algorithm, [0] IMPLICIT ciphertext } } } }, and makes room for the ciphertext,
// which a block cipher pads to the next whole block.
CiphertextSlot open_certificate_part(std::vector<unsigned char>& out, const X509_ALGOR* scheme,
                                     const Pkcs12Protection& protection, std::size_t safe_contents)
{
    int cipher = protection.encryption;
    if (is_pkcs12_scheme(protection.encryption))
        EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.encryption, &cipher, nullptr, nullptr);
    const EVP_CIPHER* chosen = EVP_get_cipherbynid(cipher);
    const int block = chosen != nullptr ? EVP_CIPHER_get_block_size(chosen) : 16;
    CiphertextSlot slot;
    slot.size = block > 1 ? (safe_contents / static_cast<std::size_t>(block) + 1) * block : safe_contents;
    unsigned char* raw = nullptr;
    const int algorithm_length = i2d_X509_ALGOR(scheme, &raw);
    const OpenSslBytesPtr algorithm(raw);
    if (algorithm_length <= 0)
        throw_openssl_error("the certificates' encryption could not be encoded");
    const std::size_t encrypted_content = der::header_size(sizeof data_oid) + sizeof data_oid +
                                          static_cast<std::size_t>(algorithm_length) + der::header_size(slot.size) +
                                          slot.size;
    const std::size_t encrypted_data = 3 + der::header_size(encrypted_content) + encrypted_content;
    const std::size_t wrapped = der::header_size(encrypted_data) + encrypted_data;
    const std::size_t fields =
        der::header_size(sizeof encrypted_data_oid) + sizeof encrypted_data_oid + der::header_size(wrapped) + wrapped;
    der::append_header(out, der::sequence, fields);
    der::append(out, der::object_identifier, encrypted_data_oid);
    der::append_header(out, der::context(0), wrapped);
    der::append_header(out, der::sequence, encrypted_data);
    static constexpr unsigned char version_zero[] = {der::integer, 0x01, 0x00};
    out.insert(out.end(), std::begin(version_zero), std::end(version_zero));
    der::append_header(out, der::sequence, encrypted_content);
    der::append(out, der::object_identifier, data_oid);
    out.insert(out.end(), raw, raw + algorithm_length);
    der::append_header(out, der::context_primitive(0), slot.size);
    slot.at = out.size();
    // Room for the key's part and the MAC too, so that appending them does not move the certificates' part:
    // moving it would hold it twice, and a vector grown by appending keeps up to twice what it holds. The largest
    // key this program opens (RSA of 16,384 bits) takes under 10 KiB encrypted; a larger one only costs a move.
    constexpr std::size_t key_and_mac_room = 16 * 1024;
    out.reserve(slot.at + slot.size + key_and_mac_room);
    out.resize(slot.at + slot.size);
    return slot;
}

// Encrypts the certificates' SafeContents under `scheme`, bag by bag, straight into `slot` of `out`.
void encrypt_certificates(const Layout& layout, const X509_ALGOR* scheme, std::string_view password,
                          std::vector<unsigned char>& out, CiphertextSlot slot)
{
    const EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context || EVP_PBE_CipherInit_ex(scheme->algorithm, password.data(), static_cast<int>(password.size()),
                                          scheme->parameter, context.get(), 1, nullptr, nullptr) != 1) {
        throw_openssl_error("the certificates could not be encrypted");
    }
    unsigned char* at = out.data() + slot.at;
    auto encrypt = [&](Bytes plain) {
        int written = 0;
        if (EVP_CipherUpdate(context.get(), at, &written, plain.data(), static_cast<int>(plain.size())) != 1)
            throw_openssl_error("the certificates could not be encrypted");
        at += written;
    };
    std::vector<unsigned char> piece;
    der::append_header(piece, der::sequence, layout.bags_size);
    encrypt(der::bytes_of(piece));
    for (std::size_t index = 0; index < layout.certificates.size(); ++index) {
        const bool named = index == 0 && layout.key_id;
        piece.clear();
        append_bag_header(piece, layout.certificates[index].size(), named ? layout.attributes.size() : 0);
        encrypt(der::bytes_of(piece));
        encrypt(layout.certificates[index]);
        if (named)
            encrypt(der::bytes_of(layout.attributes));
    }
    for (const std::vector<unsigned char>& crl_bag : layout.crl_bags)
        encrypt(der::bytes_of(crl_bag));
    int written = 0;
    if (EVP_CipherFinal_ex(context.get(), at, &written) != 1)
        throw_openssl_error("the certificates could not be encrypted");
    at += written;
    if (at != out.data() + slot.at + slot.size)
        throw OpenSslError("the certificates' encryption did not come out at its length");
}

// Fetches what the steps use before they run side by side, so that they do not all fetch at once.
void fetch_ahead_for(const Pkcs12Protection& protection, const NewMac& mac)
{
    int cipher = protection.encryption;
    int digest = NID_sha256;
    const bool pkcs12_scheme = EVP_PBE_find(EVP_PBE_TYPE_OUTER, protection.encryption, &cipher, &digest, nullptr) == 1;
    fetch_ahead(OBJ_nid2sn(digest), pkcs12_scheme ? "PKCS12KDF" : "PBKDF2", OBJ_nid2sn(cipher));
    mac.fetch_ahead_its_algorithms();
}

// Appends the key's part, ContentInfo { data, [0] { OCTET STRING { the key's SafeContents } } }.
void append_key_part(std::vector<unsigned char>& out, const std::vector<unsigned char>& key_part)
{
    const std::size_t key_octets = der::header_size(key_part.size()) + key_part.size();
    const std::size_t key_wrapped = der::header_size(key_octets) + key_octets;
    der::append_header(out, der::sequence, der::header_size(sizeof data_oid) + sizeof data_oid + key_wrapped);
    der::append(out, der::object_identifier, data_oid);
    der::append_header(out, der::context(0), key_octets);
    der::append(out, der::octet_string, der::bytes_of(key_part));
}

// Puts the AuthenticatedSafe's header into the room in front of its parts; returns where the AuthenticatedSafe
// starts.
std::size_t close_authenticated_safe(std::vector<unsigned char>& out)
{
    std::vector<unsigned char> header;
    der::append_header(header, der::sequence, out.size() - header_room);
    const std::size_t safe_at = header_room - header.size();
    std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(safe_at));
    return safe_at;
}

// Puts PFX { 3, ContentInfo { data, [0] { OCTET STRING { AuthenticatedSafe } } }, MacData } together around the
// AuthenticatedSafe (at `safe_at`, `safe_size` bytes) and the MacData after it, at the buffer's start.
SecretBytes close_pfx(std::vector<unsigned char>&& out, std::size_t safe_at, std::size_t safe_size)
{
    const std::size_t safe_octets = der::header_size(safe_size) + safe_size;
    const std::size_t safe_wrapped = der::header_size(safe_octets) + safe_octets;
    const std::size_t content_info_fields = der::header_size(sizeof data_oid) + sizeof data_oid + safe_wrapped;
    const std::size_t content_info = der::header_size(content_info_fields) + content_info_fields;
    const std::size_t pfx_fields = 3 + content_info + (out.size() - safe_at - safe_size);
    std::vector<unsigned char> header;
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
    out.reserve(out.size() + 1);  // so that adopting it (which adds a NUL byte) does not copy it
    return SecretBytes::adopt(std::move(out));
}

}  // namespace

SecretBytes encode_pfx(const PfxContents& contents, const std::optional<SecretBytes>& password,
                       const Pkcs12Protection& protection, WorkProgress* progress, const KeyAttributes* carried)
{
    load_crypto_providers();
    CleanErrorQueue clean_queue;
    const std::string_view effective = effective_password(password);
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");
    const Layout layout = lay_out(contents, carried);
    X509AlgorPtr key_scheme = new_scheme(protection);
    const X509AlgorPtr certificate_scheme = layout.has_certificate_part() ? new_scheme(protection) : nullptr;
    NewMac mac(protection);

    // Every derivation is weighed and admitted before any runs.
    WorkAdmission admission(default_work_limits, progress);
    const double key_cost = admission.derivation(describe_encryption(key_scheme.get()), "the new key's encryption");
    const double certificates_cost =
        certificate_scheme
            ? admission.derivation(describe_encryption(certificate_scheme.get()), "the new certificates' encryption") +
                  bytes_microseconds(layout.safe_contents)
            : 0;
    const double mac_cost = mac.weigh(admission, layout.safe_contents);
    admission.add(bytes_microseconds(layout.safe_contents));
    admission.admit(certificate_scheme ? 3 : 2);
    ProgressTally tally(progress, admission);

    std::vector<unsigned char> out(header_room);
    const CiphertextSlot slot =
        certificate_scheme ? open_certificate_part(out, certificate_scheme.get(), protection, layout.safe_contents)
                           : CiphertextSlot{};

    // The three key derivations are independent of one another: the certificates' encryption (which encrypts
    // them straight into the buffer), the key's, and the MAC's key (the MAC itself covers both parts, so it is
    // computed last). They run side by side; failures are taken in the order OpenSSL's encoder meets them: the
    // certificates, the key, the MAC.
    std::vector<unsigned char> key_part;
    std::exception_ptr failures[3];
    std::vector<Step> steps;
    if (certificate_scheme) {
        steps.push_back({certificates_cost, [&] {
                             return kept(failures[0], [&] {
                                 encrypt_certificates(layout, certificate_scheme.get(), effective, out, slot);
                             });
                         }});
    }
    steps.push_back({key_cost, [&] {
                         return kept(failures[1], [&] {
                             key_part = key_contents(contents.private_key.get(), effective, std::move(key_scheme),
                                                     layout.key_id ? &*layout.key_id : nullptr, layout.naming);
                         });
                     }});
    steps.push_back({mac_cost, [&] { return kept(failures[2], [&] { mac.derive_key(effective); }); }});
    if (steps.size() > 1)
        fetch_ahead_for(protection, mac);
    // A step that failed kept its exception: the first in order is thrown again (no step after it started).
    if (run_side_by_side(steps, tally) < steps.size()) {
        for (const std::exception_ptr& failure : failures) {
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    append_key_part(out, key_part);
    const std::size_t safe_at = close_authenticated_safe(out);
    const std::size_t safe_size = out.size() - safe_at;
    const std::vector<unsigned char> mac_data = mac.mac_data({out.data() + safe_at, safe_size});
    tally.advance(0);
    out.insert(out.end(), mac_data.begin(), mac_data.end());
    return close_pfx(std::move(out), safe_at, safe_size);
}

}  // namespace pfx
