#include "core/pem_bundle.h"

#include <openssl/buffer.h>
#include <openssl/pem.h>

#include "core/openssl_error.h"

namespace pfx {

namespace {

// About the length of the PEM text: base64 takes 4 characters for 3 bytes, plus a line feed every 64 and the
// BEGIN and END lines.
std::size_t pem_size(int der_length)
{
    const auto bytes = static_cast<std::size_t>(der_length > 0 ? der_length : 0);
    const std::size_t characters = (bytes + 2) / 3 * 4;
    return characters + characters / 64 + 1 + 64;
}

std::size_t estimated_size(const PfxContents& contents)
{
    // Room for the key block of an 8192-bit RSA key; a larger key grows the buffer once.
    std::size_t size = 8192;
    if (contents.certificate)
        size += pem_size(i2d_X509(contents.certificate.get(), nullptr));
    for (const X509Ptr& certificate : contents.additional_certificates)
        size += pem_size(i2d_X509(certificate.get(), nullptr));
    return size;
}

}  // namespace

SecretBytes pem_bundle(const PfxContents& contents)
{
    CleanErrorQueue clean_queue;
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");

    // A memory BIO wipes its buffer when it grows and when it is freed, so the key text leaves no copy behind.
    // Its buffer is sized for the whole text first: growing it step by step copies and wipes it every time.
    BioPtr out(BIO_new(BIO_s_mem()));
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(out.get(), &buffer);
    if (!out || buffer == nullptr || BUF_MEM_grow_clean(buffer, estimated_size(contents)) == 0 ||
        BIO_reset(out.get()) != 1) {
        throw_openssl_error("out of memory");
    }

    // With no cipher, OpenSSL writes the key as an unencrypted PKCS#8 PrivateKeyInfo, whatever its algorithm.
    if (PEM_write_bio_PrivateKey(out.get(), contents.private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw_openssl_error("the private key could not be encoded as PEM");
    if (contents.certificate && PEM_write_bio_X509(out.get(), contents.certificate.get()) != 1)
        throw_openssl_error("the certificate could not be encoded as PEM");
    for (const X509Ptr& certificate : contents.additional_certificates) {
        if (PEM_write_bio_X509(out.get(), certificate.get()) != 1)
            throw_openssl_error("a certificate could not be encoded as PEM");
    }

    BIO_get_mem_ptr(out.get(), &buffer);
    return SecretBytes(std::string_view(buffer->data, buffer->length));
}

}  // namespace pfx
