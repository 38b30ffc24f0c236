#include "x509/carried_certificate.h"

#include <climits>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypto/crypto_providers.h"
#include "x509/certificate.h"

namespace pfx {

CarriedCertificate::CarriedCertificate(std::shared_ptr<const void> owner, der::Bytes der)
    : owner_(std::move(owner)), der_(der)
{}

CarriedCertificate CarriedCertificate::copy_of(X509* certificate)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>(certificate_encoding(certificate));
    const der::Bytes der = der::bytes_of(*bytes);
    CarriedCertificate carried(std::move(bytes), der);
    int size = 0;
    if (const unsigned char* alias = X509_alias_get0(certificate, &size))
        carried.set_alias(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(size)));
    if (const unsigned char* id = X509_keyid_get0(certificate, &size))
        carried.set_local_key_id(std::string(reinterpret_cast<const char*>(id), static_cast<std::size_t>(size)));
    return carried;
}

const std::optional<std::string>& CarriedCertificate::alias() const
{
    static const std::optional<std::string> none;
    return attributes_ ? attributes_->alias : none;
}

const std::string& CarriedCertificate::local_key_id() const
{
    static const std::string none;
    return attributes_ ? attributes_->local_key_id : none;
}

void CarriedCertificate::set_alias(std::optional<std::string> alias)
{
    Attributes changed = attributes_ ? *attributes_ : Attributes{};
    changed.alias = std::move(alias);
    attributes_ = std::make_shared<const Attributes>(std::move(changed));
}

void CarriedCertificate::set_local_key_id(std::string id)
{
    Attributes changed = attributes_ ? *attributes_ : Attributes{};
    changed.local_key_id = std::move(id);
    attributes_ = std::make_shared<const Attributes>(std::move(changed));
}

X509Ptr CarriedCertificate::decode() const
{
    if (der_.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = der_.data();
    X509Ptr certificate(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(der_.size()),
                                                                 ASN1_ITEM_rptr(X509), key_context(), nullptr)));
    if (!certificate)
        return nullptr;
    const std::string& id = local_key_id();
    if (!id.empty() && X509_keyid_set1(certificate.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                       static_cast<int>(id.size())) != 1) {
        return nullptr;
    }
    const std::optional<std::string>& name = alias();
    if (name && X509_alias_set1(certificate.get(), reinterpret_cast<const unsigned char*>(name->data()),
                                static_cast<int>(name->size())) != 1) {
        return nullptr;
    }
    return certificate;
}

}  // namespace pfx
