#include "pkcs12/pfx_inspect.h"

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <functional>
#include <string_view>

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/der.h"
#include "crypto/openssl_error.h"
#include "pkcs12/pfx_open.h"
#include "text/text.h"
#include "x509/certificate.h"
#include "x509/key_size.h"

namespace pfx {

namespace {

std::string hex_of(const std::string& bytes)
{
    return hex_text({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::string iso8601(const ASN1_TIME* time)
{
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::optional<std::chrono::sys_seconds> time_of(const ASN1_TIME* time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{parts.tm_year + 1900}, month{static_cast<unsigned>(parts.tm_mon + 1)},
                              day{static_cast<unsigned>(parts.tm_mday)}};
    if (!date.ok())
        return std::nullopt;
    return sys_days{date} + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
}

// The digest an RSASSA-PSS signature uses: its parameters name it, and SHA-1 where they do not (RFC 4055).
std::string pss_digest(const X509_ALGOR* algorithm)
{
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type != V_ASN1_SEQUENCE || value == nullptr)
        return "SHA1";
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const RsaPssParamsPtr parameters(d2i_RSA_PSS_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    if (!parameters)
        return "";
    if (parameters->hashAlgorithm == nullptr)
        return "SHA1";
    return object_name(parameters->hashAlgorithm->algorithm);
}

void describe_signature(const X509_ALGOR* algorithm, CertificateInfo& info)
{
    if (algorithm == nullptr)
        return;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const int nid = OBJ_obj2nid(oid);
    info.signature_algorithm = nid != NID_undef ? OBJ_nid2ln(nid) : object_name(oid);
    int digest = NID_undef;
    int key_type = NID_undef;
    if (nid == NID_rsassaPss)
        info.signature_digest = pss_digest(algorithm);
    else if (nid != NID_undef && OBJ_find_sigid_algs(nid, &digest, &key_type) == 1 && digest != NID_undef)
        info.signature_digest = OBJ_nid2sn(digest);
}

// `parameters` is the key's AlgorithmIdentifier, `key` the subjectPublicKey's bits (as X509_PUBKEY_get0_param
// gives them).
void describe_public_key(const X509_ALGOR* parameters, der::Bytes public_key, CertificateInfo& info)
{
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, parameters);
    const unsigned char* key = public_key.data();
    const int key_length = static_cast<int>(std::min<std::size_t>(public_key.size(), INT_MAX));
    switch (OBJ_obj2nid(oid)) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        info.public_key_algorithm = OBJ_obj2nid(oid) == NID_rsaEncryption ? "RSA" : "RSA-PSS";
        // RSAPublicKey ::= SEQUENCE { modulus, publicExponent }
        info.public_key_bits = std::max(
            0, der::sequence_integer_bits({key, static_cast<std::size_t>(std::max(key_length, 0))}, 0, der::Form::ber));
        break;
    case NID_dsa:
        info.public_key_algorithm = "DSA";
        info.public_key_bits = parameter_prime_bits(parameters);
        break;
    case NID_dhKeyAgreement:
    case NID_dhpublicnumber:
        info.public_key_algorithm = "DH";
        info.public_key_bits = parameter_prime_bits(parameters);
        break;
    case NID_X9_62_id_ecPublicKey: info.public_key_algorithm = "EC"; break;
    case NID_ED25519: info.public_key_algorithm = "ED25519"; break;
    case NID_ED448: info.public_key_algorithm = "ED448"; break;
    case NID_X25519: info.public_key_algorithm = "X25519"; break;
    case NID_X448: info.public_key_algorithm = "X448"; break;
    default: info.public_key_algorithm = object_name(oid); break;
    }
    // Keys whose size their parameters give: a named curve's, or one fixed by the algorithm.
    if (info.public_key_bits == 0)
        info.public_key_bits = size_from_parameters(parameters);
}

// Defined with describe_certificate below; `names` may be null.
CertificateInfo describe_fields(der::Bytes certificate, NameTexts* names);

CertificateInfo describe(der::Bytes certificate, const Bag* bag, bool is_key_certificate, NameTexts* names)
{
    CertificateInfo info = describe_fields(certificate, names);
    info.is_key_certificate = is_key_certificate;
    if (bag != nullptr) {
        info.friendly_name = bag->friendly_name();
        info.local_key_id = hex_of(bag->local_key_id());
        info.java_trusted = bag->java_trusted;
    }
    return info;
}

KeyInfo describe(EVP_PKEY* key, const Bag& bag)
{
    KeyInfo info;
    info.friendly_name = bag.friendly_name();
    info.local_key_id = hex_of(bag.local_key_id());
    info.encrypted = bag.kind == BagKind::shrouded_key;
    info.csp_name = bag.csp_name();
    info.local_machine_keyset = bag.local_machine_keyset();
    if (key == nullptr)
        return info;
    const char* type = EVP_PKEY_get0_type_name(key);
    info.algorithm = type != nullptr ? type : "unknown";
    info.bits = EVP_PKEY_get_bits(key);
    char group[80];
    if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1)
        info.group = group;
    return info;
}

}  // namespace

namespace {

// The fields describe_certificate reads, each a whole element of the certificate's encoding: Certificate {
// TBSCertificate { [0] version, serialNumber, signature, issuer, Validity { notBefore, notAfter }, subject,
// subjectPublicKeyInfo, ... }, signatureAlgorithm, signatureValue }.
struct DescribedFields {
    der::Bytes serial;
    der::Bytes issuer;
    der::Bytes not_before;
    der::Bytes not_after;
    der::Bytes subject;
    der::Bytes public_key_algorithm;  // the AlgorithmIdentifier of subjectPublicKeyInfo
    der::Bytes public_key;            // the BIT STRING's contents
    der::Bytes signature_algorithm;
};

// A Time: UTCTime or GeneralizedTime.
std::optional<der::Bytes> take_time(der::Cursor& cursor)
{
    if (const auto utc = cursor.take_whole(0x17))
        return utc;
    return cursor.take_whole(0x18);
}

// Read in BER's definite forms too (der::Form::ber): the certificate is one OpenSSL's decoder has taken.
std::optional<DescribedFields> described_fields(der::Bytes certificate)
{
    der::Cursor outer(certificate, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    der::Cursor cursor(*fields, der::Form::ber);
    const auto tbs = cursor.take(der::sequence);
    const auto signature_algorithm = cursor.take_whole(der::sequence);
    if (!tbs || !signature_algorithm)
        return std::nullopt;
    DescribedFields described;
    described.signature_algorithm = *signature_algorithm;
    der::Cursor tbs_fields(*tbs, der::Form::ber);
    const bool version = tbs_fields.skip_optional(der::context(0));
    const auto serial = tbs_fields.take_whole(der::integer);
    const bool signature = version && serial && tbs_fields.take(der::sequence);
    const auto issuer = tbs_fields.take_whole(der::sequence);
    const auto validity = tbs_fields.take(der::sequence);
    const auto subject = tbs_fields.take_whole(der::sequence);
    const auto public_key_info = tbs_fields.take(der::sequence);
    if (!signature || !issuer || !validity || !subject || !public_key_info)
        return std::nullopt;
    der::Cursor times(*validity, der::Form::ber);
    const auto not_before = take_time(times);
    const auto not_after = take_time(times);
    der::Cursor key(*public_key_info, der::Form::ber);
    const auto key_algorithm = key.take_whole(der::sequence);
    const auto key_bits = key.take(der::bit_string);
    if (!not_before || !not_after || !key_algorithm || !key_bits || key_bits->empty())
        return std::nullopt;
    described.serial = *serial;
    described.issuer = *issuer;
    described.not_before = *not_before;
    described.not_after = *not_after;
    described.subject = *subject;
    described.public_key_algorithm = *key_algorithm;
    described.public_key = key_bits->subspan(1);
    return described;
}

// OpenSSL's decoder for one element of a certificate, as decoding the whole certificate runs it.
template <typename Type, Type* (*decode)(Type**, const unsigned char**, long), void (*release)(Type*)>
OpenSslPtr<Type, release> decoded(der::Bytes element)
{
    if (element.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = element.data();
    return OpenSslPtr<Type, release>(decode(nullptr, &cursor, static_cast<long>(element.size())));
}

// The text of the name encoded as `name` (see name_text); empty when it does not decode.
std::string encoded_name_text(der::Bytes name)
{
    const auto decoded_name = decoded<X509_NAME, d2i_X509_NAME, X509_NAME_free>(name);
    return decoded_name ? name_text(decoded_name.get()) : std::string();
}

}  // namespace

// The text of the names met last, by their encodings: the certificates of a bundle share their issuers, and
// often their subjects' forms, and decoding a name costs more than the rest of a description.
class NameTexts {
public:
    const std::string& text(der::Bytes name)
    {
        const std::string_view key(reinterpret_cast<const char*>(name.data()), name.size());
        Slot& slot = slots_[std::hash<std::string_view>{}(key) % slots_.size()];
        if (!slot.used || slot.encoding != key) {
            slot.encoding = key;
            slot.text = encoded_name_text(name);
            slot.used = true;
        }
        return slot.text;
    }

private:
    struct Slot {
        bool used = false;
        std::string encoding;
        std::string text;
    };
    std::array<Slot, 64> slots_;
};

namespace {

CertificateInfo describe_fields(der::Bytes certificate, NameTexts* names)
{
    const CleanErrorQueue clean_queue;
    CertificateInfo info;
    const std::optional<DescribedFields> fields = described_fields(certificate);
    if (!fields)
        return info;
    // Each field is decoded on its own with the decoder the whole certificate's decoding uses for it, which costs
    // far less than decoding all of it (its extensions, its public key) for what a description shows.
    info.subject = names != nullptr ? names->text(fields->subject) : encoded_name_text(fields->subject);
    info.issuer = names != nullptr ? names->text(fields->issuer) : encoded_name_text(fields->issuer);
    if (const auto not_before = decoded<ASN1_TIME, d2i_ASN1_TIME, ASN1_TIME_free>(fields->not_before)) {
        info.not_before = iso8601(not_before.get());
        info.valid_from = time_of(not_before.get());
    }
    if (const auto not_after = decoded<ASN1_TIME, d2i_ASN1_TIME, ASN1_TIME_free>(fields->not_after)) {
        info.not_after = iso8601(not_after.get());
        info.valid_until = time_of(not_after.get());
    }
    if (const auto serial_number = decoded<ASN1_INTEGER, d2i_ASN1_INTEGER, ASN1_INTEGER_free>(fields->serial)) {
        const BignumPtr serial(ASN1_INTEGER_to_BN(serial_number.get(), nullptr));
        if (serial) {
            const OpenSslTextPtr serial_hex(BN_bn2hex(serial.get()));
            if (serial_hex)
                info.serial = serial_hex.get();
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (certificate_digest(certificate, EVP_sha256(), digest, &digest_length))
        info.sha256_fingerprint = hex_text({digest, digest_length});
    if (const auto algorithm = decoded<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(fields->signature_algorithm))
        describe_signature(algorithm.get(), info);
    if (const auto algorithm = decoded<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(fields->public_key_algorithm))
        describe_public_key(algorithm.get(), fields->public_key, info);
    return info;
}

}  // namespace

CertificateInfo describe_certificate(der::Bytes certificate)
{
    return describe_fields(certificate, nullptr);
}

std::string local_key_id_text(const Bag& bag)
{
    return hex_of(bag.local_key_id());
}

std::optional<OtherEntryInfo> other_entry_of(const Bag& bag)
{
    const char* kind = nullptr;
    switch (bag.kind) {
    case BagKind::certificate:
        if (!bag.x509)
            kind = "certificate";
        break;
    case BagKind::crl: kind = "CRL"; break;
    case BagKind::secret: kind = "secret"; break;
    case BagKind::other: kind = "unknown"; break;
    case BagKind::key:
    case BagKind::shrouded_key:
    case BagKind::nested:
    case BagKind::nested_too_deeply: break;
    }
    if (kind == nullptr)
        return std::nullopt;
    return OtherEntryInfo{kind, bag.type(), bag.friendly_name(), local_key_id_text(bag)};
}

namespace {

PfxWalk unlocked(PfxWalk walk, const std::optional<SecretBytes>& password, WorkProgress* progress)
{
    walk.unlock(password, KeysWanted::all, progress);
    return walk;
}

}  // namespace

PfxInspection::PfxInspection(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                             const WorkLimits& limits, WorkProgress* progress)
    : PfxInspection(unlocked(PfxWalk(std::move(der), limits), password, progress))
{}

// What opening a walk for inspection takes from it, before the walk itself is taken over.
struct PfxInspection::Opened {
    PfxContents contents;
    CertificateBags bags;
    std::vector<KeyInfo> keys;
};

PfxInspection::Opened PfxInspection::open_for_inspection(PfxWalk& walk)
{
    // The same outcome as the conversions: the same key and certificates, the same failures.
    Opened opened;
    opened.contents = open_pfx(walk, &opened.bags);
    const CleanErrorQueue clean_queue;
    const Bag* first_key = nullptr;
    for (const Part& part : walk.parts()) {
        for (const Bag& bag : part.bags) {
            if (bag.kind != BagKind::key && bag.kind != BagKind::shrouded_key)
                continue;
            if (first_key == nullptr) {
                first_key = &bag;
                opened.keys.push_back(describe(opened.contents.private_key.get(), bag));
                continue;
            }
            // Keys after the first are opened here only, to say what they are.
            const EvpPkeyPtr key = walk.open_key(bag);
            opened.keys.push_back(describe(key.get(), bag));
            if (!key)
                opened.keys.back().failure = drain_openssl_errors("it could not be decoded");
        }
    }
    return opened;
}

// Everything that can fail runs on `walk` before it is taken over, so that a failure leaves it with the caller.
// The bags and carried certificates keep their places when the walk moves: they live in its parts' storage.
PfxInspection::PfxInspection(PfxWalk&& walk) : PfxInspection(open_for_inspection(walk), std::move(walk)) {}

PfxInspection::PfxInspection(Opened&& opened, PfxWalk&& walk)
    : walk_(std::move(walk)), keys_(std::move(opened.keys)), uncarried_(opened.contents.uncarried)
{
    const CleanErrorQueue clean_queue;
    PfxContents& contents = opened.contents;
    const CertificateBags& bags = opened.bags;

    // The certificates' encodings, for the index and for describing each when asked. The carried ones point into
    // the walk's parts, which it keeps; the list of them is let go here.
    std::vector<der::Bytes> encodings;
    encodings.reserve(contents.additional_certificates.size() + 1);
    if (contents.certificate) {
        key_certificate_ = std::move(contents.certificate);
        key_certificate_der_ = certificate_encoding(key_certificate_.get());
        encodings.push_back(der::bytes_of(key_certificate_der_));
        certificate_bags_.push_back(bags.key_certificate);
    }
    for (std::size_t index = 0; index < contents.additional_certificates.size(); ++index) {
        encodings.push_back(contents.additional_certificates[index].der());
        certificate_bags_.push_back(bags.additional[index]);
    }
    contents = PfxContents();
    issuers_ = std::make_unique<IssuerIndex>(std::move(encodings));
    name_texts_ = std::make_unique<NameTexts>();
    ERR_clear_error();
}

PfxInspection::PfxInspection(PfxInspection&&) noexcept = default;
PfxInspection& PfxInspection::operator=(PfxInspection&&) noexcept = default;
PfxInspection::~PfxInspection() = default;

std::size_t PfxInspection::certificate_count() const
{
    return certificate_bags_.size();
}

CertificateInfo PfxInspection::certificate(std::size_t index) const
{
    const bool is_key_certificate = index == 0 && key_certificate_;
    CertificateInfo info =
        describe(issuers_->encoding(index), certificate_bags_[index], is_key_certificate, name_texts_.get());
    const IssuerLink link = issuers_->link(index);
    info.self_issued = link.self_issued;
    info.issuer_index = link.issuer;
    return info;
}

PfxReport inspect_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits, WorkProgress* progress)
{
    return inspect_pfx(std::vector<unsigned char>(der.begin(), der.end()), password, limits, progress);
}

PfxReport inspect_pfx(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits, WorkProgress* progress)
{
    const PfxInspection inspection(std::move(der), password, limits, progress);
    PfxReport report;
    report.mac = inspection.mac();
    report.uncarried = inspection.uncarried();
    report.keys = inspection.keys();
    for (const Part& part : inspection.parts()) {
        PartInfo part_info;
        part_info.kind = part.kind;
        part_info.encryption = part.encryption;
        part_info.empty_nested = part.empty_nested;
        for (const Bag& bag : part.bags) {
            part_info.bags.push_back(
                {bag.kind, bag.type(),
                 bag.encryption() != nullptr ? std::optional<EncryptionInfo>(*bag.encryption()) : std::nullopt,
                 bag.friendly_name(), local_key_id_text(bag), bag.depth});
            if (std::optional<OtherEntryInfo> other = other_entry_of(bag))
                report.others.push_back(std::move(*other));
        }
        report.parts.push_back(std::move(part_info));
    }
    report.certificates.reserve(inspection.certificate_count());
    for (std::size_t index = 0; index < inspection.certificate_count(); ++index)
        report.certificates.push_back(inspection.certificate(index));
    return report;
}

}  // namespace pfx
