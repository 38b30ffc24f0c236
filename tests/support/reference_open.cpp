#include "reference_open.h"

#include <climits>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "crypto/crypto_providers.h"
#include "crypto/openssl_error.h"
#include "fixtures.h"
#include "hostile_shapes.h"

namespace pfx::test {

namespace {

// A certificate whose friendlyName is written as a UTF8String, and the alias the name gives it (none where its
// bytes are not well-formed UTF-8).
struct Utf8Name {
    std::string certificate;
    std::optional<std::string> alias;
};

// Takes the UTF8String friendly names out of `bags`, nested ones included, noting each certificate's; true when
// there was one.
bool take_utf8_names(STACK_OF(PKCS12_SAFEBAG) * bags, std::vector<Utf8Name>& names, int depth = 0)
{
    bool found = false;
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag && depth < 64) {
            found = take_utf8_names(const_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_SAFEBAG_get0_safes(bag)), names,
                                    depth + 1) ||
                    found;
        }
        const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
        if (name == nullptr || name->type != V_ASN1_UTF8STRING)
            continue;
        found = true;
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            Utf8Name noted;
            unsigned char* utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, name->value.asn1_string);
            const OpenSslBytesPtr owned(utf8);
            if (length >= 0)
                noted.alias.emplace(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
            const X509Ptr certificate(PKCS12_SAFEBAG_get1_cert(bag));
            if (certificate)
                noted.certificate = certificate_der(certificate.get());
            names.push_back(std::move(noted));
        }
        auto* attributes = const_cast<STACK_OF(X509_ATTRIBUTE)*>(PKCS12_SAFEBAG_get0_attrs(bag));
        X509_ATTRIBUTE_free(X509at_delete_attr(attributes, X509at_get_attr_by_NID(attributes, NID_friendlyName, -1)));
    }
    ERR_clear_error();
    return found;
}

// Where PKCS12_parse refuses `p12` for a friendlyName written as a UTF8String, the bundle as the openssl command
// reads it (`openssl pkcs12 -info -nokeys` shows such a name): the same bags, unencrypted, without those names,
// under a MAC of the password the contents are encrypted with (`pass`; none for a null one), with `names` to be
// given to the certificates as their aliases. Nothing where the bundle holds no such name or does not unpack.
Pkcs12Ptr without_utf8_names(PKCS12* p12, const char* pass, std::vector<Utf8Name>& names)
{
    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return nullptr;
    const Pkcs7StackPtr repacked(sk_PKCS7_new_null());
    bool found = false;
    for (int index = 0; index < sk_PKCS7_num(safes.get()); ++index) {
        PKCS7* part = sk_PKCS7_value(safes.get(), index);
        SafeBagStackPtr bags;
        const int type = OBJ_obj2nid(part->type);
        if (type == NID_pkcs7_data)
            bags.reset(PKCS12_unpack_p7data(part));
        else if (type == NID_pkcs7_encrypted)
            bags.reset(PKCS12_unpack_p7encdata(part, pass, -1));
        else
            continue;  // PKCS12_parse passes over other parts
        // A part that does not unpack stays as it is, for PKCS12_parse to fail on as it did.
        if (bags)
            found = take_utf8_names(bags.get(), names) || found;
        ERR_clear_error();
        PKCS7* packed = bags ? PKCS12_pack_p7data(bags.get()) : PKCS7_dup(part);
        if (packed == nullptr || sk_PKCS7_push(repacked.get(), packed) <= 0) {
            PKCS7_free(packed);
            return nullptr;
        }
    }
    if (!found)
        return nullptr;
    Pkcs12Ptr rebuilt(PKCS12_add_safes(repacked.get(), 0));
    if (!rebuilt || (pass != nullptr && PKCS12_set_mac(rebuilt.get(), pass, -1, nullptr, 0, 1, nullptr) != 1))
        return nullptr;
    return rebuilt;
}

// The password the contents of `p12` are encrypted with, as PKCS12_parse finds it: an empty or absent one is a null
// or an empty password, whichever the MAC takes.
const char* contents_password(PKCS12* p12, const char* pass)
{
    if (pass != nullptr && *pass != '\0')
        return pass;
    if (PKCS12_mac_present(p12) != 1 || PKCS12_verify_mac(p12, nullptr, 0) == 1)
        return nullptr;
    return "";
}

}  // namespace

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
    int parsed = PKCS12_parse(p12.get(), pass, &key, &certificate, &others);
    std::vector<Utf8Name> names;
    if (parsed != 1) {
        // A refusal the openssl command does not share: the bundle is read again as it reads it.
        const std::string description = drain_openssl_errors("failed without a reason");
        const char* contents_pass = contents_password(p12.get(), pass);
        ERR_clear_error();
        const Pkcs12Ptr rebuilt =
            description.ends_with("parse error") ? without_utf8_names(p12.get(), contents_pass, names) : nullptr;
        ERR_clear_error();
        if (!rebuilt) {
            result.description = description;
            return result;
        }
        parsed = PKCS12_parse(rebuilt.get(), contents_pass, &key, &certificate, &others);
    }
    PfxContents contents;
    contents.private_key.reset(key);
    contents.certificate.reset(certificate);
    X509StackPtr owned_others(others);
    if (parsed != 1) {
        result.description = drain_openssl_errors("failed without a reason");
        return result;
    }
    // The names taken out, as aliases of their certificates, in file order.
    std::vector<X509*> taken;
    if (certificate != nullptr)
        taken.push_back(certificate);
    for (int index = 0; index < sk_X509_num(others); ++index)
        taken.push_back(sk_X509_value(others, index));
    for (const Utf8Name& name : names) {
        for (X509*& found : taken) {
            if (found == nullptr || certificate_der(found) != name.certificate)
                continue;
            if (name.alias)
                X509_alias_set1(found, reinterpret_cast<const unsigned char*>(name.alias->data()),
                                static_cast<int>(name.alias->size()));
            found = nullptr;
            break;
        }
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
