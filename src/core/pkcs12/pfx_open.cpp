#include "pkcs12/pfx_open.h"

#include <openssl/err.h>

#include "crypto/algorithm_support.h"
#include "text/text.h"
#include "work/side_by_side.h"
#include "x509/certificate.h"

namespace pfx {

namespace {

// After a decryption failed: where OpenSSL here lacks the scheme's digest or cipher, says so by name, as no
// password could have decrypted it.
void refuse_unavailable(const EncryptionInfo& scheme, std::string_view what_is)
{
    const std::string unavailable = unavailable_scheme(scheme);
    if (!unavailable.empty()) {
        throw Pkcs12Error(std::string(what_is) + " protected with " + unavailable +
                          ", which this program cannot decrypt");
    }
}

// The X.509 CRL of a CRL bag, as DER, added to `crls`; false where the bag holds another kind or it does not
// decode (PKCS12_parse passes CRLs over: such a bag stays uncarried, and an upgrade refuses it as before).
bool take_crl(const Bag& bag, std::vector<std::vector<unsigned char>>& crls)
{
    if (!bag.x509)
        return false;
    const ErrorMark mark;
    const unsigned char* cursor = bag.encoding.data();
    const SafeBagPtr safebag(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(bag.encoding.size())));
    const OpenSslPtr<X509_CRL, X509_CRL_free> crl(safebag ? PKCS12_SAFEBAG_get1_crl(safebag.get()) : nullptr);
    unsigned char* raw = nullptr;
    const int length = crl ? i2d_X509_CRL(crl.get(), &raw) : 0;
    const OpenSslBytesPtr encoded(raw);
    if (length <= 0)
        return false;
    crls.emplace_back(raw, raw + length);
    return true;
}

// Takes the bags in file order as PKCS12_parse does: the first key found is the key; every X.509 certificate and CRL is
// collected; other bags are passed over, and counted. Returns false, with OpenSSL's error queue saying why,
// where PKCS12_parse would fail. Without `keep_bags`, each part's bags are let go once taken; the
// certificates' bags are then null.
bool take_bags(PfxWalk& walk, PfxContents& contents, std::vector<const Bag*>& certificate_bags, bool keep_bags)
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
            if (part.kind == PartKind::encrypted && part.encryption)
                refuse_unavailable(*part.encryption, "the certificates are");
            part.failure.raise_again();
            return false;
        }
        for (const Bag& bag : part.bags) {
            walk.check_stop();
            if (bag.kind == BagKind::nested_too_deeply)
                throw_pkcs12_error("the bundle's contents are nested too deeply");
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
                if (!contents.private_key) {
                    if (bag.encryption() != nullptr)
                        refuse_unavailable(*bag.encryption(), "the private key is");
                    return false;
                }
                contents.key_attributes.friendly_name = bag.friendly_name();
                contents.key_attributes.windows_provider = bag.provider_attributes();
                break;
            case BagKind::certificate:
                if (!bag.x509) {
                    ++uncarried.other_certificates;
                    break;
                }
                if (!walk.check_certificate(index, bag))
                    return false;
                contents.additional_certificates.push_back(walk.certificate(index, bag));
                certificate_bags.push_back(keep_bags ? &bag : nullptr);
                if (bag.java_trusted)
                    ++uncarried.trusted_certificates;
                break;
            case BagKind::crl:
                if (!take_crl(bag, contents.crls))
                    ++uncarried.crls;
                break;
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

// Up to this many certificates, decoding each costs less than encoding the key's public part to compare them by
// their encodings (measured with callgrind: encoding an RSA key's public part costs as much as decoding three
// certificates).
constexpr std::size_t few_certificates = 2;

PfxContents open_pfx(PfxWalk& walk, CertificateBags* bags)
{
    const CleanErrorQueue clean_queue;
    PfxContents contents;
    std::vector<const Bag*> certificate_bags;
    if (!take_bags(walk, contents, certificate_bags, bags != nullptr)) {
        // PKCS12_parse adds its own summary, except after an unsupported algorithm, whose entry speaks for itself.
        const unsigned long last = ERR_peek_last_error();
        if (ERR_GET_LIB(last) != ERR_LIB_EVP && ERR_GET_REASON(last) != EVP_R_UNSUPPORTED_ALGORITHM)
            ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        throw_pkcs12_error("the bundle's contents could not be read");
    }

    // The key's certificate is the first whose public key matches the private key (X509_check_private_key); the
    // rest keep file order. Where the encodings settle it, that is decided without decoding the certificate's
    // public key (see PublicKeyMatcher), so that the certificates before the key's own cost no more than those
    // after it; the others, decoded and checked, are weighed first.
    if (contents.private_key) {
        std::vector<CarriedCertificate>& carried = contents.additional_certificates;
        const PublicKeyMatcher matcher(contents.private_key.get(), carried.size() > few_certificates);
        std::int64_t undecided = 0;
        for (const CarriedCertificate& certificate : carried) {
            const PublicKeyMatcher::Verdict verdict = matcher.compare(certificate.der());
            if (verdict == PublicKeyMatcher::Verdict::same)
                break;
            if (verdict == PublicKeyMatcher::Verdict::undecided)
                ++undecided;
        }
        walk.weigh(static_cast<double>(undecided) * certificate_match_microseconds);
        for (std::size_t index = 0; index < carried.size(); ++index) {
            // Each certificate counts as done at its price once compared, and the work may stop between two.
            const bool decoded = matcher.compare(carried[index].der()) == PublicKeyMatcher::Verdict::undecided;
            X509Ptr certificate = matcher.holds_key(carried[index]);
            if (decoded)
                walk.advance(certificate_match_microseconds);
            else
                walk.check_stop();
            if (!certificate)
                continue;
            contents.certificate = std::move(certificate);
            if (!contents.key_attributes.friendly_name)
                contents.key_attributes.friendly_name = carried[index].alias();
            carried.erase(carried.begin() + static_cast<std::ptrdiff_t>(index));
            if (bags != nullptr) {
                bags->key_certificate = certificate_bags[index];
                certificate_bags.erase(certificate_bags.begin() + static_cast<std::ptrdiff_t>(index));
            }
            break;
        }
    }
    if (bags != nullptr)
        bags->additional = std::move(certificate_bags);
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
