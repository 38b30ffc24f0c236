#include "reference_open.h"

#include <climits>

#include <openssl/err.h>

#include "crypto/crypto_providers.h"
#include "crypto/openssl_error.h"
#include "fixtures.h"

namespace pfx::test {

ReferenceResult reference_open(std::span<const unsigned char> der, const std::optional<SecretBytes>& password)
{
    load_crypto_providers();
    ERR_clear_error();
    ReferenceResult result;
    // Where OpenSSL says nothing, the words are the program's own.
    if (der.empty()) {
        result.description = "the file is empty";
        return result;
    }
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12) {
        result.description = drain_openssl_errors("the data is not a DER-encoded PKCS#12 structure");
        return result;
    }
    const char* pass = password ? password->data() : nullptr;
    if (pass != nullptr && *pass != '\0' && PKCS12_mac_present(p12.get()) == 0 &&
        PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 1, nullptr) != 1) {
        result.description = drain_openssl_errors("could not seal");
        result.description_comparable = false;
        return result;
    }
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const int parsed = PKCS12_parse(p12.get(), pass, &key, &certificate, &others);
    PfxContents contents;
    contents.private_key.reset(key);
    contents.certificate.reset(certificate);
    X509StackPtr owned_others(others);
    if (parsed != 1) {
        result.description = drain_openssl_errors("failed without a reason");
        return result;
    }
    for (int index = 0; index < sk_X509_num(others); ++index)
        contents.additional_certificates.push_back(CarriedCertificate::copy_of(sk_X509_value(others, index)));
    result.contents = std::move(contents);
    return result;
}

bool outcomes_agree(const std::string& ours, const std::string& reference)
{
    if (reference.find("unknown digest algorithm") != std::string::npos && reference.ends_with("mac verify failure"))
        return ours.starts_with("failed: the integrity MAC is made with ");
    // The digest is looked at before the contents: where the contents are damaged too, PKCS12_parse fails on them
    // while computing the MAC it cannot compute either.
    if (ours.starts_with("failed: the integrity MAC is made with ") &&
        ours.ends_with(", which this program cannot compute"))
        return reference.starts_with("failed: ") && reference.ends_with("mac verify failure");
    if (reference.find("digital envelope routines: unsupported") != std::string::npos &&
        ours.ends_with(", which this program cannot decrypt"))
        return true;
    if (reference == "failed: *")
        return ours.starts_with("failed: ");
    return ours == reference;
}

}  // namespace pfx::test
