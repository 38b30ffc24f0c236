#include "core/pem_bundle.h"

#include <openssl/buffer.h>
#include <openssl/pem.h>

#include "core/openssl_error.h"

namespace pfx {

SecretBytes pem_bundle(const PfxContents& contents)
{
    CleanErrorQueue clean_queue;
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");

    // A memory BIO wipes its buffer when it grows and when it is freed, so the key text leaves no copy behind.
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out)
        throw_openssl_error("out of memory");

    // With no cipher, OpenSSL writes the key as an unencrypted PKCS#8 PrivateKeyInfo, whatever its algorithm.
    if (PEM_write_bio_PrivateKey(out.get(), contents.private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw_openssl_error("the private key could not be encoded as PEM");
    if (contents.certificate && PEM_write_bio_X509(out.get(), contents.certificate.get()) != 1)
        throw_openssl_error("the certificate could not be encoded as PEM");
    for (const X509Ptr& certificate : contents.additional_certificates) {
        if (PEM_write_bio_X509(out.get(), certificate.get()) != 1)
            throw_openssl_error("a certificate could not be encoded as PEM");
    }

    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(out.get(), &buffer);
    return SecretBytes(std::string_view(buffer->data, buffer->length));
}

}  // namespace pfx
