#include "pkcs12/pfx_inspect.h"

#include <algorithm>
#include <ctime>
#include <map>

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

// RFC 2253 order and escaping, with text outside ASCII as UTF-8 rather than as \XX escapes; control characters
// stay escaped.
std::string text_of(const X509_NAME* name)
{
    const BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return {data, static_cast<std::size_t>(length)};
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

void describe_signature(const X509* certificate, CertificateInfo& info)
{
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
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

// The size of the integer that leads the DER sequence of an algorithm's parameters (DSA's and DH's prime p).
int parameter_prime_bits(const X509_ALGOR* parameters)
{
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, parameters);
    if (type != V_ASN1_SEQUENCE || value == nullptr)
        return 0;
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    return std::max(0, der::sequence_integer_bits({ASN1_STRING_get0_data(sequence),
                                                    static_cast<std::size_t>(ASN1_STRING_length(sequence))},
                                                   0));
}

void describe_public_key(const X509* certificate, CertificateInfo& info)
{
    ASN1_OBJECT* oid = nullptr;
    const unsigned char* key = nullptr;
    int key_length = 0;
    X509_ALGOR* parameters = nullptr;
    const X509_PUBKEY* public_key = X509_get_X509_PUBKEY(certificate);
    if (public_key == nullptr || X509_PUBKEY_get0_param(&oid, &key, &key_length, &parameters, public_key) != 1)
        return;
    switch (OBJ_obj2nid(oid)) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        info.public_key_algorithm = OBJ_obj2nid(oid) == NID_rsaEncryption ? "RSA" : "RSA-PSS";
        // RSAPublicKey ::= SEQUENCE { modulus, publicExponent }
        info.public_key_bits =
            std::max(0, der::sequence_integer_bits({key, static_cast<std::size_t>(std::max(key_length, 0))}, 0));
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
}

CertificateInfo describe(X509* certificate, const Bag* bag, bool is_key_certificate)
{
    CertificateInfo info = describe_certificate(certificate);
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

bool is_legacy_cipher(const std::string& cipher)
{
    for (const char* old : {"RC2", "RC4", "DES", "rc2", "rc4", "des"}) {
        if (cipher.starts_with(old))
            return true;
    }
    return false;
}

bool is_weak_digest(const std::string& digest)
{
    return digest == "SHA1" || digest == "hmacWithSHA1" || digest == "MD5" || digest == "MD2";
}

std::string too_few(std::int64_t iterations)
{
    return "only " + std::to_string(iterations) + (iterations == 1 ? " iteration" : " iterations");
}

// What is outdated about one scheme, each problem once.
void add_problems(const EncryptionInfo& encryption, std::vector<std::string>& problems)
{
    auto add = [&problems](std::string problem) {
        if (std::find(problems.begin(), problems.end(), problem) == problems.end())
            problems.push_back(std::move(problem));
    };
    if (is_legacy_cipher(encryption.cipher))
        add("legacy cipher " + encryption.cipher);
    if (is_weak_digest(encryption.prf))
        add("key derivation with " + encryption.prf);
    if (encryption.iterations > 0 && encryption.iterations < low_iteration_count)
        add(too_few(encryption.iterations));
}

// One finding for a kind of part, naming everything outdated about it; nothing when nothing is.
void judge(const std::string& part, const std::vector<std::string>& problems, std::vector<std::string>& findings)
{
    if (problems.empty())
        return;
    std::string finding = part + ": ";
    for (std::size_t index = 0; index < problems.size(); ++index)
        finding += (index > 0 ? ", " : "") + problems[index];
    findings.push_back(std::move(finding));
}

std::vector<std::string> legacy_findings(const PfxReport& report)
{
    std::vector<std::string> findings;
    if (!report.mac) {
        findings.push_back("the bundle carries no integrity MAC");
    } else {
        std::vector<std::string> problems;
        if (is_weak_digest(report.mac->digest))
            problems.push_back(report.mac->digest);
        if (report.mac->iterations < low_iteration_count)
            problems.push_back(too_few(report.mac->iterations));
        judge("the integrity MAC", problems, findings);
    }
    std::vector<std::string> part_problems;
    std::vector<std::string> key_problems;
    int encrypted_parts = 0;
    int shrouded_keys = 0;
    bool plain_key = false;
    for (const PartInfo& part : report.parts) {
        if (part.encryption) {
            ++encrypted_parts;
            add_problems(*part.encryption, part_problems);
        }
        for (const BagInfo& bag : part.bags) {
            plain_key = plain_key || bag.kind == BagKind::key;
            if (bag.encryption) {
                ++shrouded_keys;
                add_problems(*bag.encryption, key_problems);
            }
        }
    }
    judge(encrypted_parts > 1 ? "the encrypted certificates (" + std::to_string(encrypted_parts) + " parts)"
                              : "the encrypted certificates",
          part_problems, findings);
    if (plain_key)
        findings.push_back(report.keys.size() > 1 ? "private keys are stored without encryption"
                                                  : "the private key is stored without encryption");
    judge(shrouded_keys > 1 ? "the private keys" : "the private key", key_problems, findings);
    return findings;
}

// The key identifier a certificate names for its issuer, and the one it gives for itself; empty when absent.
struct KeyIdentifiers {
    std::string authority;
    std::string subject;
};

KeyIdentifiers key_identifiers_of(X509* certificate)
{
    KeyIdentifiers identifiers;
    auto text = [](const ASN1_OCTET_STRING* octets) {
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
                           static_cast<std::size_t>(ASN1_STRING_length(octets)));
    };
    const AuthorityKeyIdPtr authority(
        static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(certificate, NID_authority_key_identifier, nullptr, nullptr)));
    if (authority && authority->keyid != nullptr)
        identifiers.authority = text(authority->keyid);
    const Asn1OctetStringPtr subject(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(certificate, NID_subject_key_identifier, nullptr, nullptr)));
    if (subject)
        identifiers.subject = text(subject.get());
    return identifiers;
}

bool identifiers_agree(const std::string& named, const std::string& given)
{
    return named.empty() || given.empty() || named == given;
}

}  // namespace

CertificateInfo describe_certificate(X509* certificate)
{
    const CleanErrorQueue clean_queue;
    CertificateInfo info;
    info.subject = text_of(X509_get_subject_name(certificate));
    info.issuer = text_of(X509_get_issuer_name(certificate));
    info.not_before = iso8601(X509_get0_notBefore(certificate));
    info.not_after = iso8601(X509_get0_notAfter(certificate));
    info.valid_from = time_of(X509_get0_notBefore(certificate));
    info.valid_until = time_of(X509_get0_notAfter(certificate));
    const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (serial) {
        const OpenSslTextPtr serial_hex(BN_bn2hex(serial.get()));
        if (serial_hex)
            info.serial = serial_hex.get();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (certificate_digest(certificate, EVP_sha256(), digest, &digest_length))
        info.sha256_fingerprint = hex_text({digest, digest_length});
    describe_signature(certificate, info);
    describe_public_key(certificate, info);
    return info;
}

void link_issuers(std::span<X509* const> certificates, std::span<CertificateInfo> infos)
{
    const CleanErrorQueue clean_queue;
    const auto name_order = [](const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) < 0; };
    // Every certificate by its subject, in report order within one subject.
    std::multimap<const X509_NAME*, std::size_t, decltype(name_order)> by_subject(name_order);
    std::vector<KeyIdentifiers> identifiers;
    identifiers.reserve(certificates.size());
    for (std::size_t index = 0; index < certificates.size(); ++index) {
        by_subject.emplace(X509_get_subject_name(certificates[index]), index);
        identifiers.push_back(key_identifiers_of(certificates[index]));
    }
    for (std::size_t index = 0; index < certificates.size() && index < infos.size(); ++index) {
        X509* certificate = certificates[index];
        const std::string& named = identifiers[index].authority;
        infos[index].self_issued =
            X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0 &&
            identifiers_agree(named, identifiers[index].subject);
        infos[index].issuer_index.reset();
        const auto [first, last] = by_subject.equal_range(X509_get_issuer_name(certificate));
        for (auto candidate = first; candidate != last; ++candidate) {
            if (candidate->second != index && identifiers_agree(named, identifiers[candidate->second].subject)) {
                infos[index].issuer_index = candidate->second;
                break;
            }
        }
    }
}

PfxReport inspect_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits, WorkProgress* progress)
{
    return inspect_pfx(std::vector<unsigned char>(der.begin(), der.end()), password, limits, progress);
}

PfxReport inspect_pfx(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits, WorkProgress* progress)
{
    PfxWalk walk(std::move(der), limits);
    walk.unlock(password, KeysWanted::all, progress);
    // The same outcome as the conversions: the same key and certificates, the same failures.
    CertificateBags certificate_bags;
    const PfxContents contents = open_pfx(walk, &certificate_bags);
    const CleanErrorQueue clean_queue;

    PfxReport report;
    report.mac = walk.mac();
    report.uncarried = contents.uncarried;
    const Bag* first_key = nullptr;
    for (const Part& part : walk.parts()) {
        PartInfo part_info;
        part_info.kind = part.kind;
        part_info.encryption = part.encryption;
        for (const Bag& bag : part.bags) {
            part_info.bags.push_back({bag.kind, bag.type(),
                                      bag.encryption() != nullptr ? std::optional<EncryptionInfo>(*bag.encryption())
                                                                  : std::nullopt,
                                      bag.friendly_name(), hex_of(bag.local_key_id()), bag.depth});
            switch (bag.kind) {
            case BagKind::key:
            case BagKind::shrouded_key:
                if (first_key == nullptr) {
                    first_key = &bag;
                    report.keys.push_back(describe(contents.private_key.get(), bag));
                } else {
                    // Keys after the first are opened here only, to say what they are.
                    const EvpPkeyPtr key = walk.open_key(bag);
                    report.keys.push_back(describe(key.get(), bag));
                    if (!key)
                        report.keys.back().failure = drain_openssl_errors("it could not be decoded");
                }
                break;
            case BagKind::certificate:
                if (!bag.x509)
                    report.others.push_back({"certificate", bag.type(), bag.friendly_name(), hex_of(bag.local_key_id())});
                break;
            case BagKind::crl:
                report.others.push_back({"CRL", bag.type(), bag.friendly_name(), hex_of(bag.local_key_id())});
                break;
            case BagKind::secret:
                report.others.push_back({"secret", bag.type(), bag.friendly_name(), hex_of(bag.local_key_id())});
                break;
            case BagKind::other:
                report.others.push_back({"unknown", bag.type(), bag.friendly_name(), hex_of(bag.local_key_id())});
                break;
            case BagKind::nested:
            case BagKind::nested_too_deeply: break;
            }
        }
        part_info.empty_nested = part.empty_nested;
        report.parts.push_back(std::move(part_info));
    }

    // The certificates as open_pfx returned them: the key's first, then the others in file order.
    if (contents.certificate)
        report.certificates.push_back(describe(contents.certificate.get(), certificate_bags.key_certificate, true));
    // Carried certificates are decoded without their public keys, to be described and linked to their issuers.
    std::vector<X509Ptr> decoded;
    decoded.reserve(contents.additional_certificates.size());
    for (std::size_t index = 0; index < contents.additional_certificates.size(); ++index) {
        decoded.push_back(decode_carried_certificate(contents.additional_certificates[index].der()));
        if (decoded.back())
            report.certificates.push_back(describe(decoded.back().get(), certificate_bags.additional[index], false));
    }
    std::vector<X509*> certificates;
    certificates.reserve(report.certificates.size());
    if (contents.certificate)
        certificates.push_back(contents.certificate.get());
    for (const X509Ptr& certificate : decoded) {
        if (certificate)
            certificates.push_back(certificate.get());
    }
    link_issuers(certificates, report.certificates);
    ERR_clear_error();
    report.legacy_findings = legacy_findings(report);
    return report;
}

}  // namespace pfx
