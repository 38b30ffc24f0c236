/*
 * Decides whether a bundle suits the place it is meant for, both before and after it is made.
 * what_target_refuses() describes the bundle to come from the old contents and applies the rules
 * that do not depend on its protection. conversion_for() wraps the carrying upgrade so that the
 * finished bytes go through verdict_of_written(), a full audit, before the caller gets them. The
 * rules themselves are in assess_contents() and assess().
 */
#include "audit/target_write.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "audit/bundle_audit.h"
#include "crypto/openssl_error.h"

namespace pfx::audit {

namespace {

// The key as the new bundle describes it: its kind and size, and the name the carrying upgrade gives it.
KeyInfo written_key(const PfxContents& contents)
{
    KeyInfo key;
    key.friendly_name = contents.key_attributes.friendly_name.value_or(std::string(upgrade_friendly_name));
    EVP_PKEY* pkey = contents.private_key.get();
    // Without a key only the name is filled in; the caller then passes a key count of 0, so this
    // entry is not looked at.
    if (pkey == nullptr)
        return key;
    const CleanErrorQueue clean_queue;
    const char* type = EVP_PKEY_get0_type_name(pkey);
    // These are OpenSSL's type names, such as "RSA", "EC" or "ED25519", which assess_contents()
    // compares letter for letter.
    key.algorithm = type != nullptr ? type : "unknown";
    key.bits = EVP_PKEY_get_bits(pkey);
    char group[80];
    // Fails for a key without a named group, such as an RSA key, and then leaves `group` empty.
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, nullptr) == 1)
        key.group = group;
    return key;
}

}  // namespace

TargetVerdict what_target_refuses(Target target, const PfxContents& contents,
                                  const std::optional<SecretBytes>& password)
{
    const KeyInfo key = written_key(contents);
    const std::size_t key_count = contents.private_key ? 1 : 0;
    const std::size_t certificate_count = (contents.certificate ? 1 : 0) + contents.additional_certificates.size();
    // The count doubles as the span's length, giving an empty list or a list of one. The
    // certificate count includes the key's own, so one with two further certificates counts as 3.
    return assess_contents(target, {&key, key_count}, key_count, certificate_count, password);
}

TargetVerdict verdict_of_written(Target target, std::span<const unsigned char> der,
                                 const std::optional<SecretBytes>& password, const WorkLimits& limits)
{
    AuditSettings settings;
    // Expiry is judged at the time of this call, cut to whole seconds.
    settings.now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    settings.limits = limits;
    const BundleAudit audit =
        audit_bundle(std::vector<unsigned char>(der.begin(), der.end()), {&password, 1}, settings);
    return assess(target, audit, password);
}

std::string reasons_text(const TargetVerdict& verdict)
{
    std::string text;
    for (const std::string& reason : verdict.reasons)
        text += (text.empty() ? "" : "; ") + reason;
    return text;
}

Conversion conversion_for(Target target, const WorkLimits& limits)
{
    // Nothing is made here: the work runs when the conversion's function is called. It captures
    // the target and the limits by value, so it may outlive the arguments of this call.
    return {OutputForm::pkcs12, FileAccess::owner_only,
            [target, limits](const PfxContents& contents, const std::optional<SecretBytes>& password,
                             WorkProgress* progress) {
                SecretBytes der = make_carrying_upgrade_under(protection_for(target), contents, password, progress);
                const TargetVerdict verdict = verdict_of_written(target, der.bytes(), password, limits);
                // Thrown before the bytes are returned, so the caller never holds a bundle the
                // target would refuse.
                if (!verdict.ready)
                    throw std::runtime_error("the new bundle would not import at " + std::string(target_name(target)) +
                                             ": " + reasons_text(verdict) + "; nothing was written");
                return der;
            }};
}

}  // namespace pfx::audit
