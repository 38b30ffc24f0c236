/*
 * Flattens an opened bundle into one string, so that two results can be compared with a single
 * equality test. The certificates are rendered first and the private key last, through pem_bundle,
 * whose exceptions become part of the text instead of escaping.
 */
#include "outcome.h"

#include "fixtures.h"
#include "pem/pem_bundle.h"

namespace pfx::test {

namespace {

// The separator is written even when a part is absent, so the two cannot be confused: an alias "a"
// alone gives "a|", a key ID "a" alone gives "|a", and neither gives "|".
std::string aux_of(X509* certificate)
{
    int length = 0;
    std::string text;
    if (const unsigned char* alias = X509_alias_get0(certificate, &length))
        text.append(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length));
    text += '|';
    if (const unsigned char* id = X509_keyid_get0(certificate, &length))
        text.append(reinterpret_cast<const char*>(id), static_cast<std::size_t>(length));
    return text;
}

}  // namespace

std::string outcome_of(const PfxContents& contents)
{
    std::string seen = "key:" + std::string(contents.private_key ? "yes" : "no") + "\n";
    if (contents.certificate)
        seen += "certificate:" + certificate_pem(contents.certificate.get()) + aux_of(contents.certificate.get());
    for (const CarriedCertificate& other : contents.additional_certificates) {
        const X509Ptr decoded = other.decode();
        seen += decoded ? "other:" + certificate_pem(decoded.get()) + aux_of(decoded.get()) : "other: does not decode";
    }
    if (contents.private_key) {
        // A key can decode and still fail to encode (a damaged curve point, say): the conversion then fails.
        try {
            seen += std::string(pem_bundle(contents).view());
        } catch (const std::exception& failure) {
            seen += std::string("PEM failed: ") + failure.what();
        }
    }
    return seen;
}

}  // namespace pfx::test
