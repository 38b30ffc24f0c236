#include "audit_fixtures.h"

#include <stdexcept>
#include <utility>

#include <openssl/x509v3.h>

namespace pfx::test {

namespace {

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test fixture: ") + what);
}

}  // namespace

X509Ptr dated_certificate(const std::string& common_name, EVP_PKEY* key, const char* not_before, const char* not_after,
                          X509* issuer, EVP_PKEY* issuer_key, const EVP_MD* digest)
{
    static long serial = 1000;
    X509Ptr made(X509_new());
    check(made != nullptr, "X509_new");
    X509_set_version(made.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(made.get()), serial++);
    check(ASN1_TIME_set_string_X509(X509_getm_notBefore(made.get()), not_before) == 1, "not before");
    check(ASN1_TIME_set_string_X509(X509_getm_notAfter(made.get()), not_after) == 1, "not after");
    X509_NAME* name = X509_get_subject_name(made.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(made.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(made.get(), key);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : made.get(), made.get(), nullptr, nullptr, 0);
    // An issuer made elsewhere may have no key identifier to name.
    const bool issuer_identified = issuer == nullptr || X509_get0_subject_key_id(issuer) != nullptr;
    for (const auto& [nid, value] :
         {std::pair{NID_subject_key_identifier, "hash"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
        if (nid == NID_authority_key_identifier && !issuer_identified)
            continue;
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        const bool added = extension != nullptr && X509_add_ext(made.get(), extension, -1) == 1;
        X509_EXTENSION_free(extension);
        check(added, "key identifier");
    }
    check(X509_sign(made.get(), issuer_key != nullptr ? issuer_key : key, digest) > 0, "X509_sign");
    return made;
}

}  // namespace pfx::test
