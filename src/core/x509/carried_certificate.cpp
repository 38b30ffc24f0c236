#include "x509/carried_certificate.h"

#include <climits>
#include <vector>

namespace pfx {

CarriedCertificate::CarriedCertificate(std::shared_ptr<const void> owner, der::Bytes der)
    : owner_(std::move(owner)), der_(der)
{}

CarriedCertificate CarriedCertificate::copy_of(X509* certificate)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    const int length = i2d_X509(certificate, nullptr);
    if (length > 0) {
        bytes->resize(static_cast<std::size_t>(length));
        unsigned char* cursor = bytes->data();
        if (i2d_X509(certificate, &cursor) != length)
            bytes->clear();
    }
    const der::Bytes der = der::bytes_of(*bytes);
    CarriedCertificate carried(std::move(bytes), der);
    int size = 0;
    if (const unsigned char* alias = X509_alias_get0(certificate, &size))
        carried.alias_.emplace(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(size));
    if (const unsigned char* id = X509_keyid_get0(certificate, &size))
        carried.local_key_id_.assign(reinterpret_cast<const char*>(id), static_cast<std::size_t>(size));
    return carried;
}

X509Ptr CarriedCertificate::decode() const
{
    if (der_.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* cursor = der_.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der_.size())));
    if (!certificate)
        return nullptr;
    if (!local_key_id_.empty() &&
        X509_keyid_set1(certificate.get(), reinterpret_cast<const unsigned char*>(local_key_id_.data()),
                        static_cast<int>(local_key_id_.size())) != 1) {
        return nullptr;
    }
    if (alias_ && X509_alias_set1(certificate.get(), reinterpret_cast<const unsigned char*>(alias_->data()),
                                  static_cast<int>(alias_->size())) != 1) {
        return nullptr;
    }
    return certificate;
}

}  // namespace pfx
