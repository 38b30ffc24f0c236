#include "pem/pem_bundle.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/openssl_error.h"

namespace pfx {

namespace {

constexpr std::string_view certificate_begin = "-----BEGIN CERTIFICATE-----\n";
constexpr std::string_view certificate_end = "-----END CERTIFICATE-----\n";
// PEM's base64 lines: 48 bytes make 64 characters and a line feed, as OpenSSL's PEM encoder writes them.
constexpr std::size_t line_bytes = 48;

std::size_t certificate_pem_size(std::size_t der_length)
{
    const std::size_t rest = der_length % line_bytes;
    return certificate_begin.size() + der_length / line_bytes * 65 + (rest == 0 ? 0 : (rest + 2) / 3 * 4 + 1) +
           certificate_end.size();
}

std::size_t der_length(X509* certificate)
{
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        throw_openssl_error("a certificate could not be encoded");
    return static_cast<std::size_t>(length);
}

// Writes `certificate` as a PEM block at `out`, which has room for exactly that, and returns the end. The block
// is byte for byte what PEM_write_bio_X509 writes; encoding it here lets the whole text be sized once.
char* write_certificate(X509* certificate, std::vector<unsigned char>& der, char* out)
{
    der.resize(der_length(certificate));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != static_cast<int>(der.size()))
        throw_openssl_error("a certificate could not be encoded");
    out = std::copy(certificate_begin.begin(), certificate_begin.end(), out);
    for (std::size_t offset = 0; offset < der.size(); offset += line_bytes) {
        const std::size_t length = std::min(line_bytes, der.size() - offset);
        // EVP_EncodeBlock ends the line with a NUL, where the line feed goes.
        const int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), der.data() + offset, static_cast<int>(length));
        out += written;
        *out++ = '\n';
    }
    return std::copy(certificate_end.begin(), certificate_end.end(), out);
}

}  // namespace

SecretBytes pem_bundle(const PfxContents& contents)
{
    CleanErrorQueue clean_queue;
    if (!contents.private_key)
        throw OpenSslError("the bundle holds no private key");

    // The key block through OpenSSL's PEM encoder, into a memory BIO, which wipes its buffer when it grows and
    // when it is freed. With no cipher, OpenSSL writes the key as an unencrypted PKCS#8 PrivateKeyInfo, whatever
    // its algorithm.
    BioPtr key_out(BIO_new(BIO_s_mem()));
    if (!key_out)
        throw_openssl_error("out of memory");
    if (PEM_write_bio_PrivateKey(key_out.get(), contents.private_key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
        1) {
        throw_openssl_error("the private key could not be encoded as PEM");
    }
    BUF_MEM* key_text = nullptr;
    BIO_get_mem_ptr(key_out.get(), &key_text);

    // The whole text is sized first and written once: a bundle of many certificates is not copied on the way.
    std::vector<X509*> certificates;
    certificates.reserve(contents.additional_certificates.size() + 1);
    if (contents.certificate)
        certificates.push_back(contents.certificate.get());
    for (const X509Ptr& certificate : contents.additional_certificates)
        certificates.push_back(certificate.get());
    std::size_t size = key_text->length;
    for (X509* certificate : certificates)
        size += certificate_pem_size(der_length(certificate));

    SecretBytes text = SecretBytes::of_size(size);
    char* out = std::copy(key_text->data, key_text->data + key_text->length, text.writable().data());
    std::vector<unsigned char> der;
    for (X509* certificate : certificates)
        out = write_certificate(certificate, der, out);
    if (out != text.writable().data() + size)
        throw OpenSslError("the PEM text did not come out at its computed length");
    return text;
}

}  // namespace pfx
