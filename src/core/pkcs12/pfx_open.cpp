#include "pkcs12/pfx_open.h"

#include <openssl/err.h>

#include "x509/certificate.h"

namespace pfx {

namespace {

[[noreturn]] void reject(std::string_view what_failed)
{
    throw Pkcs12Error(drain_openssl_errors(what_failed));
}

std::string count_of(int count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A certificate as PKCS12_parse hands it over: with the bag's friendly name and local key ID.
X509Ptr carried_certificate(const Bag& bag)
{
    // Decoded without its public key, which costs more than all the rest; the key's certificate is found by
    // comparing encoded public keys instead (see below).
    X509Ptr certificate = decode_carried_certificate(bag.safebag);
    if (!certificate)
        return nullptr;
    const ASN1_TYPE* key_id = PKCS12_SAFEBAG_get0_attr(bag.safebag, NID_localKeyID);
    if (key_id != nullptr &&
        X509_keyid_set1(certificate.get(), key_id->value.octet_string->data, key_id->value.octet_string->length) != 1) {
        return nullptr;
    }
    if (const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag.safebag, NID_friendlyName)) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
        const OpenSslBytesPtr owned(utf8);
        if (length >= 0 && X509_alias_set1(certificate.get(), utf8, length) != 1)
            return nullptr;
    }
    return certificate;
}

// Takes the bags in file order as PKCS12_parse does: the first key found is the key; every X.509 certificate is
// collected; other bags are passed over, and counted. Returns false, with OpenSSL's error queue saying why,
// where PKCS12_parse would fail.
// Without `keep_bags`, each part's bags are let go once taken, so that a bundle of many certificates is not
// held twice over; the certificates' bag pointers are then null.
bool take_bags(PfxWalk& walk, PfxContents& contents, std::vector<std::pair<X509Ptr, const Bag*>>& certificates,
               bool keep_bags)
{
    if (!walk.contents_readable()) {
        walk.raise_contents_failure();
        return false;
    }
    UncarriedEntries& uncarried = contents.uncarried;
    for (std::size_t index = 0; index < walk.parts().size(); ++index) {
        const Part& part = walk.parts()[index];
        if (part.kind == PartKind::enveloped || part.kind == PartKind::other) {
            ++uncarried.sealed_parts;
            continue;
        }
        if (!part.opened) {
            part.failure.raise_again();
            return false;
        }
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::nested_too_deeply)
                reject("the bundle's contents are nested too deeply");
            if (!bag.attributes_well_formed)
                return false;
            switch (bag.kind) {
            case BagKind::key:
            case BagKind::shrouded_key:
                if (contents.private_key) {
                    ++uncarried.further_keys;
                    break;
                }
                contents.private_key = walk.open_key(bag);
                if (!contents.private_key)
                    return false;
                break;
            case BagKind::certificate:
                if (!bag.x509) {
                    ++uncarried.other_certificates;
                    break;
                }
                certificates.emplace_back(carried_certificate(bag), keep_bags ? &bag : nullptr);
                if (!certificates.back().first)
                    return false;
                if (bag.java_trusted)
                    ++uncarried.trusted_certificates;
                break;
            case BagKind::crl: ++uncarried.crls; break;
            case BagKind::secret: ++uncarried.secrets; break;
            case BagKind::other: ++uncarried.other_bags; break;
            case BagKind::nested:
            case BagKind::nested_too_deeply: break;
            }
        }
        if (!keep_bags)
            walk.release(index);
    }
    return true;
}

}  // namespace

std::string UncarriedEntries::describe(bool with_marks) const
{
    std::vector<std::string> phrases;
    if (further_keys > 0)
        phrases.push_back(further_keys == 1 ? "a second private key"
                                            : std::to_string(further_keys) + " further private keys");
    if (secrets > 0)
        phrases.push_back(count_of(secrets, "secret-key entry", "secret-key entries"));
    if (with_marks && trusted_certificates > 0)
        phrases.push_back(count_of(trusted_certificates, "trusted-certificate entry", "trusted-certificate entries"));
    if (crls > 0)
        phrases.push_back(count_of(crls, "certificate revocation list", "certificate revocation lists"));
    if (other_certificates > 0)
        phrases.push_back(count_of(other_certificates, "certificate of a type other than X.509",
                                   "certificates of a type other than X.509"));
    if (other_bags > 0)
        phrases.push_back(count_of(other_bags, "entry of an unknown type", "entries of an unknown type"));
    if (sealed_parts > 0)
        phrases.push_back(
            count_of(sealed_parts, "part encrypted for a public key", "parts encrypted for a public key"));
    std::string text;
    for (std::size_t index = 0; index < phrases.size(); ++index) {
        if (index > 0)
            text += index + 1 == phrases.size() ? " and " : ", ";
        text += phrases[index];
    }
    return text;
}

PfxContents open_pfx(PfxWalk& walk, CertificateBags* bags)
{
    const CleanErrorQueue clean_queue;
    PfxContents contents;
    std::vector<std::pair<X509Ptr, const Bag*>> certificates;
    if (!take_bags(walk, contents, certificates, bags != nullptr)) {
        // PKCS12_parse adds its own summary, except after an unsupported algorithm, whose entry speaks for itself.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) != ERR_LIB_EVP && ERR_GET_REASON(last) != EVP_R_UNSUPPORTED_ALGORITHM)
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        reject("the bundle's contents could not be read");
    }

    // The key's certificate is the first whose public key matches the private key (X509_check_private_key); the
    // rest keep file order. Where the encodings settle it, that is decided without decoding the certificate's
    // public key (see PublicKeyMatcher), so that the certificates before the key's own cost no more than those
    // after it. Otherwise the certificate is decoded fully and checked as PKCS12_parse checks it, since one key
    // can be encoded in more than one way.
    contents.additional_certificates.reserve(certificates.size());
    const PublicKeyMatcher matcher(contents.private_key.get());
    CertificateBags sources;
    for (auto& [certificate, bag] : certificates) {
        if (contents.private_key && !contents.certificate && matcher.holds_key(certificate)) {
            contents.certificate = std::move(certificate);
            sources.key_certificate = bag;
            continue;
        }
        contents.additional_certificates.push_back(std::move(certificate));
        sources.additional.push_back(bag);
    }
    if (bags != nullptr)
        *bags = std::move(sources);
    return contents;
}

PfxContents open_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                     const WorkLimits& limits, WorkProgress* progress)
{
    PfxWalk walk(der, limits);
    walk.unlock(password, KeysWanted::first, progress);
    return open_pfx(walk);
}

}  // namespace pfx
