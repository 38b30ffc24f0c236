#include "core/pfx_open.h"

#include <climits>

#include <openssl/err.h>

#include "core/crypto_providers.h"

namespace pfx {

namespace {

[[noreturn]] void reject(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

Pkcs12Ptr decode_pkcs12(std::span<const unsigned char> der)
{
    if (der.empty())
        reject("the file is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        reject("the file is too large to be a PKCS#12 bundle");
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12)
        reject("the data is not a DER-encoded PKCS#12 structure");
    return p12;
}

}  // namespace

PfxContents open_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password)
{
    load_crypto_providers();
    CleanErrorQueue clean_queue;

    Pkcs12Ptr p12 = decode_pkcs12(der);
    const char* pass = password ? password->data() : nullptr;

    // OpenSSL 3.0's PKCS12_parse insists on a MAC whenever it is given a password, and reports a bundle without
    // one as "mac verify failure", although such a bundle is only protected by encryption (or not at all).
    // Sealing our in-memory copy with a MAC under the same password lets PKCS12_parse go on to decrypt the
    // contents with that password, which is what later OpenSSL releases do for such bundles. The file itself is
    // not touched, and a wrong password still fails, at decryption.
    if (pass != nullptr && PKCS12_mac_present(p12.get()) == 0) {
        if (PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 1, nullptr) != 1)
            reject("the bundle's contents could not be read");
    }

    EVP_PKEY* raw_key = nullptr;
    X509* raw_certificate = nullptr;
    STACK_OF(X509)* raw_others = nullptr;
    const int parsed = PKCS12_parse(p12.get(), pass, &raw_key, &raw_certificate, &raw_others);
    PfxContents contents;
    contents.private_key.reset(raw_key);
    contents.certificate.reset(raw_certificate);
    X509StackPtr others(raw_others);
    if (parsed != 1)
        reject("the bundle could not be opened");

    const int count = others ? sk_X509_num(others.get()) : 0;
    contents.additional_certificates.reserve(static_cast<std::size_t>(count));
    // Ownership of each certificate moves into the list (which cannot throw after the reserve), in the reader's
    // order; the emptied stack itself is then freed without its elements.
    for (int index = 0; index < count; ++index)
        contents.additional_certificates.emplace_back(sk_X509_value(others.get(), index));
    sk_X509_free(others.release());
    return contents;
}

}  // namespace pfx
