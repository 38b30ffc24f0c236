#include "pem/pem_bundle.h"

#include <algorithm>
#include <string_view>

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/openssl_error.h"
#include "x509/certificate.h"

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

// Writes the certificate `der` as a PEM block at `out`, which has room for exactly that, and returns the end.
// The block is byte for byte what PEM_write_bio_X509 writes; encoding it here lets the whole text be sized once.
char* write_certificate(der::Bytes der, char* out)
{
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

// `prefix` followed by the certificate blocks, in one buffer sized first; each block's room is checked before it
// is written.
SecretBytes with_certificates(std::string_view prefix, std::span<const der::Bytes> certificates)
{
    std::size_t size = prefix.size();
    for (const der::Bytes der : certificates)
        size += certificate_pem_size(der.size());
    SecretBytes text = SecretBytes::of_size(size);
    const std::span<char> room = text.writable();
    char* out = std::copy(prefix.begin(), prefix.end(), room.data());
    for (const der::Bytes der : certificates) {
        if (static_cast<std::size_t>(room.data() + room.size() - out) < certificate_pem_size(der.size()))
            throw OpenSslError("the PEM text did not fit its computed length");
        out = write_certificate(der, out);
    }
    if (out != room.data() + room.size())
        throw OpenSslError("the PEM text did not come out at its computed length");
    return text;
}

}  // namespace

std::vector<der::Bytes> certificate_encodings(const PfxContents& contents, bool with_key_certificate, bool with_others,
                                              std::vector<unsigned char>& key_certificate_der)
{
    std::vector<der::Bytes> encodings;
    encodings.reserve(contents.additional_certificates.size() + 1);
    if (with_key_certificate && contents.certificate) {
        key_certificate_der = certificate_encoding(contents.certificate.get());
        if (key_certificate_der.empty())
            throw_openssl_error("a certificate could not be encoded");
        encodings.push_back(der::bytes_of(key_certificate_der));
    }
    if (with_others) {
        for (const CarriedCertificate& certificate : contents.additional_certificates)
            encodings.push_back(certificate.der());
    }
    return encodings;
}

SecretBytes certificates_pem(std::span<const der::Bytes> certificates)
{
    return with_certificates({}, certificates);
}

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
    std::vector<unsigned char> key_certificate;
    const std::vector<der::Bytes> certificates = certificate_encodings(contents, true, true, key_certificate);
    return with_certificates({key_text->data, key_text->length}, certificates);
}

}  // namespace pfx
