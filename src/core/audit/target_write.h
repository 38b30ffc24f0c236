// Writing a bundle for where it is going: the carrying upgrade under the target's protection, read back and judged
// by the target's rules before anything is written with it.
#pragma once

#include <optional>
#include <string>

#include "audit/targets.h"
#include "crypto/secret_bytes.h"
#include "pipeline/conversion.h"
#include "pkcs12/pfx_contents.h"
#include "work/work_limits.h"

namespace pfx::audit {

// What `target` refuses of a bundle of `contents` protected by `password`, whatever protection it is written
// with: the rules of assess_contents (the key's kind and size, the counts, the password's characters), judged with
// the name the new bundle gives the key. Not ready: the conversion is refused before any work.
[[nodiscard]] TargetVerdict what_target_refuses(Target target, const PfxContents& contents,
                                                const std::optional<SecretBytes>& password);

// The target's verdict of a new bundle `der`, audited again as it is opened with `password`.
[[nodiscard]] TargetVerdict verdict_of_written(Target target, std::span<const unsigned char> der,
                                               const std::optional<SecretBytes>& password,
                                               const WorkLimits& limits = default_work_limits);

// The reasons of a verdict, joined for a sentence: "a; b; c".
[[nodiscard]] std::string reasons_text(const TargetVerdict& verdict);

// What upgrade and pack write for `target`: the carrying upgrade under protection_for(target), whose bytes are
// judged by verdict_of_written before they are handed on; a bundle the target would not take is an error that
// names the target and its reasons, and nothing is written.
[[nodiscard]] Conversion conversion_for(Target target, const WorkLimits& limits = default_work_limits);

}  // namespace pfx::audit
