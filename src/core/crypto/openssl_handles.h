// Owning smart pointers for the OpenSSL objects this program holds.
//
// Every OpenSSL handle lives in one of these from the line that receives it, so that no path, normal or
// failing, has to free anything by hand. An out-parameter is received in a raw local and wrapped on the very
// next line.
#pragma once

#include <cstddef>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pfx {

template <auto FreeFunction>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* handle) const noexcept
    {
        FreeFunction(handle);
    }
};

template <typename T, auto FreeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<FreeFunction>>;

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using SafeBagPtr = OpenSslPtr<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;
using Pkcs8InfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using X509AlgorPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using X509AttributePtr = OpenSslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using X509PubkeyPtr = OpenSslPtr<X509_PUBKEY, X509_PUBKEY_free>;
using ProviderPtr = OpenSslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;
using LibraryContextPtr = OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using EcGroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using Pbe2ParamPtr = OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using PbeParamPtr = OpenSslPtr<PBEPARAM, PBEPARAM_free>;
using ScryptParamsPtr = OpenSslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;
using Asn1OctetStringPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using AuthorityKeyIdPtr = OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using RsaPssParamsPtr = OpenSslPtr<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;
using EvpMdPtr = OpenSslPtr<EVP_MD, EVP_MD_free>;
using EvpCipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using EvpCipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// A buffer OpenSSL allocated for us, such as the output of an i2d_ function.
inline void free_openssl_bytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}
using OpenSslBytesPtr = OpenSslPtr<unsigned char, free_openssl_bytes>;
// A C string OpenSSL allocated for us, such as the output of BN_bn2hex.
inline void free_openssl_text(char* text)
{
    OPENSSL_free(text);
}
using OpenSslTextPtr = OpenSslPtr<char, free_openssl_text>;
// Text from OpenSSL's secure heap, such as the block name PEM_read_bio_ex returns with PEM_FLAG_SECURE.
inline void free_secure_text(char* text)
{
    OPENSSL_secure_free(text);
}
using SecureTextPtr = OpenSslPtr<char, free_secure_text>;
// Bytes from OpenSSL's secure heap that may hold a secret (the decoded block of PEM_read_bio_ex with
// PEM_FLAG_SECURE): wiped before they are freed, so the deleter carries their length.
struct SecureBytesDeleter {
    std::size_t length = 0;
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_secure_clear_free(bytes, length); }
};
using SecureBytesPtr = std::unique_ptr<unsigned char, SecureBytesDeleter>;
// Bytes OpenSSL allocated for us that may hold a secret (the plaintext of PKCS12_pbe_crypt_ex, say): wiped
// before they are freed, the deleter carrying their length.
struct ClearedBytesDeleter {
    std::size_t length = 0;
    void operator()(unsigned char* bytes) const noexcept { OPENSSL_clear_free(bytes, length); }
};
using ClearedBytesPtr = std::unique_ptr<unsigned char, ClearedBytesDeleter>;

// Stacks that own their elements: freeing the stack frees every element too.
inline void free_pkcs7_stack(STACK_OF(PKCS7) * stack)
{
    sk_PKCS7_pop_free(stack, PKCS7_free);
}
inline void free_safebag_stack(STACK_OF(PKCS12_SAFEBAG) * stack)
{
    sk_PKCS12_SAFEBAG_pop_free(stack, PKCS12_SAFEBAG_free);
}

using Pkcs7StackPtr = OpenSslPtr<STACK_OF(PKCS7), free_pkcs7_stack>;
using SafeBagStackPtr = OpenSslPtr<STACK_OF(PKCS12_SAFEBAG), free_safebag_stack>;

// A second owning handle to an object someone else holds: its reference count is raised, so that both owners
// free it independently (BoringSSL's UpRef). Null stays null.
[[nodiscard]] inline X509Ptr up_ref(X509* certificate)
{
    if (certificate != nullptr)
        X509_up_ref(certificate);
    return X509Ptr(certificate);
}
[[nodiscard]] inline EvpPkeyPtr up_ref(EVP_PKEY* key)
{
    if (key != nullptr)
        EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

}  // namespace pfx
