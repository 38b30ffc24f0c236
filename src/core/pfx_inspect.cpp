#include "core/pfx_inspect.h"

#include <climits>
#include <ctime>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "core/certificate.h"
#include "core/openssl_error.h"

namespace pfx {

namespace {

using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;

void free_openssl_text(char* text) { OPENSSL_free(text); }
using OpenSslTextPtr = OpenSslPtr<char, free_openssl_text>;

std::string hex(const unsigned char* bytes, int length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int index = 0; index < length; ++index) {
        if (index > 0)
            text += ':';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

std::string friendly_name_of(PKCS12_SAFEBAG* bag)
{
    const OpenSslTextPtr name(PKCS12_get_friendlyname(bag));
    return name ? name.get() : "";
}

std::string local_key_id_of(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (id == nullptr || id->type != V_ASN1_OCTET_STRING)
        return "";
    return hex(id->value.octet_string->data, id->value.octet_string->length);
}

void describe_bags(const STACK_OF(PKCS12_SAFEBAG)* bags, std::vector<BagInfo>& out, int depth)
{
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        BagInfo info;
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_pkcs8ShroudedKeyBag: {
            info.type = "shrouded key";
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
            if (algorithm != nullptr)
                info.encryption = describe_encryption(algorithm);
            break;
        }
        case NID_keyBag: info.type = "key"; break;
        case NID_certBag: info.type = "certificate"; break;
        case NID_crlBag: info.type = "CRL"; break;
        case NID_secretBag: info.type = "secret"; break;
        case NID_safeContentsBag:
            // Nested contents: their bags are listed in place, to a sane depth.
            if (depth < 8)
                describe_bags(PKCS12_SAFEBAG_get0_safes(bag), out, depth + 1);
            continue;
        default: info.type = "other"; break;
        }
        info.friendly_name = friendly_name_of(bag);
        info.local_key_id = local_key_id_of(bag);
        out.push_back(std::move(info));
    }
}

std::string text_of(const X509_NAME* name)
{
    const BioPtr out(BIO_new(BIO_s_mem()));
    X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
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

CertificateInfo describe(X509* certificate, bool is_key_certificate)
{
    CertificateInfo info;
    info.is_key_certificate = is_key_certificate;
    info.subject = text_of(X509_get_subject_name(certificate));
    info.issuer = text_of(X509_get_issuer_name(certificate));
    info.not_before = iso8601(X509_get0_notBefore(certificate));
    info.not_after = iso8601(X509_get0_notAfter(certificate));
    const BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (serial) {
        const OpenSslTextPtr serial_hex(BN_bn2hex(serial.get()));
        if (serial_hex)
            info.serial = serial_hex.get();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (certificate_digest(certificate, EVP_sha256(), digest, &digest_length))
        info.sha256_fingerprint = hex(digest, static_cast<int>(digest_length));
    int length = 0;
    if (const unsigned char* alias = X509_alias_get0(certificate, &length))
        info.friendly_name.assign(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length));
    if (const unsigned char* id = X509_keyid_get0(certificate, &length))
        info.local_key_id = hex(id, length);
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

// One finding for a part of the bundle, naming everything outdated about its protection; nothing when none is.
void judge(const std::string& part, const std::vector<std::string>& problems, std::vector<std::string>& findings)
{
    if (problems.empty())
        return;
    std::string finding = part + ": ";
    for (std::size_t index = 0; index < problems.size(); ++index)
        finding += (index > 0 ? ", " : "") + problems[index];
    findings.push_back(std::move(finding));
}

bool is_weak_digest(const std::string& digest)
{
    return digest == "SHA1" || digest == "hmacWithSHA1" || digest == "MD5" || digest == "MD2";
}

std::string too_few(long iterations)
{
    return "only " + std::to_string(iterations) + " iterations";
}

std::vector<std::string> problems_of(const EncryptionInfo& encryption)
{
    std::vector<std::string> problems;
    if (is_legacy_cipher(encryption.cipher))
        problems.push_back("legacy cipher " + encryption.cipher);
    if (is_weak_digest(encryption.prf))
        problems.push_back("key derivation with " + encryption.prf);
    if (encryption.iterations > 0 && encryption.iterations < low_iteration_count)
        problems.push_back(too_few(encryption.iterations));
    return problems;
}

}  // namespace

PfxReport inspect_pfx(std::span<const unsigned char> der, const PfxContents& contents)
{
    CleanErrorQueue clean_queue;
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        throw OpenSslError("the file is too large to be a PKCS#12 bundle");
    const unsigned char* cursor = der.data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12)
        throw_openssl_error("the data is not a DER-encoded PKCS#12 structure");

    PfxReport report;
    if (PKCS12_mac_present(p12.get()) == 1) {
        const X509_ALGOR* digest = nullptr;
        const ASN1_OCTET_STRING* salt = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, &digest, &salt, &iterations, p12.get());
        const ASN1_OBJECT* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
        // An absent count means one iteration (RFC 7292).
        report.mac = MacInfo{object_name(oid), iterations ? ASN1_INTEGER_get(iterations) : 1,
                             salt ? ASN1_STRING_length(salt) : 0};
    }

    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes)
        throw_openssl_error("the bundle's contents could not be read");
    for (int index = 0; index < sk_PKCS7_num(safes.get()); ++index) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), index);
        SafeInfo info;
        switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data: {
            info.type = "data";
            const SafeBagStackPtr bags(PKCS12_unpack_p7data(safe));
            if (bags)
                describe_bags(bags.get(), info.bags, 0);
            break;
        }
        case NID_pkcs7_encrypted:
            info.type = "encrypted";
            if (safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr)
                info.encryption = describe_encryption(safe->d.encrypted->enc_data->algorithm);
            break;
        case NID_pkcs7_enveloped: info.type = "enveloped"; break;
        default: info.type = "other"; break;
        }
        report.safes.push_back(std::move(info));
    }

    if (contents.private_key) {
        EVP_PKEY* key = contents.private_key.get();
        KeyInfo info{EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown",
                     EVP_PKEY_get_bits(key), ""};
        char group[80];
        if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1)
            info.group = group;
        report.key = info;
    }
    if (contents.certificate)
        report.certificates.push_back(describe(contents.certificate.get(), true));
    for (const X509Ptr& certificate : contents.additional_certificates)
        report.certificates.push_back(describe(certificate.get(), false));

    std::vector<std::string>& findings = report.legacy_findings;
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
    for (const SafeInfo& safe : report.safes) {
        if (safe.encryption)
            judge("the encrypted certificates", problems_of(*safe.encryption), findings);
        for (const BagInfo& bag : safe.bags) {
            if (bag.type == "key")
                findings.push_back("the private key is stored without encryption");
            if (bag.encryption)
                judge("the private key", problems_of(*bag.encryption), findings);
        }
    }
    return report;
}

}  // namespace pfx
