// The steps of a conversion, the same for the window and the command line: load the input, make the output,
// write it. Each front end keeps only what is its own: dialogs and message boxes, or arguments, streams and
// exit codes.
//
// The one place in the core where its exceptions become values (LoadFailure, ConversionOutcome): below it every
// failure is thrown (see docs/architecture.md).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/secret_bytes.h"
#include "files/file_io.h"
#include "pem/pem_reader.h"
#include "pkcs12/pfx_contents.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_inspect.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx {

// Why an input did not load. The core says what went wrong; each front end says it in its own words.
struct LoadFailure {
    enum class Kind {
        invalid_path,    // nothing exists under the path; detail is empty (PEM inputs: the path)
        wrong_password,  // the integrity MAC did not verify; detail is empty
        rejected,        // the reader refused the data; detail is its description (OpenSSL's, for PKCS#12)
        refused,         // the work it asks for is beyond the limits, or was declined; detail says why
        unexpected,      // the file could not be read; detail says why
        cancelled,       // the user stopped the work; detail is empty
        no_key,          // PEM inputs that hold no private key; detail says so
    };
    Kind kind;
    std::string detail;
};

struct LoadedInput {
    std::optional<SecretBytes> password;  // the password it was opened with
    PfxContents contents;
};

// The load step: checks that something exists under `path`, reads the file whole (only a regular file with
// InputKind::regular_only, as the window reads) and opens it with `password`, and classifies any failure. A front
// end checks path_exists() itself before it asks for the password, so that the password is not asked for a path
// that names nothing.
[[nodiscard]] std::variant<LoadedInput, LoadFailure>
load_input(const std::filesystem::path& path, std::optional<SecretBytes> password, WorkProgress* progress = nullptr,
           const WorkLimits& limits = default_work_limits, InputKind kind = InputKind::anything);

// The same load step, opening the bundle to be described one entry at a time instead of for a conversion.
[[nodiscard]] std::variant<PfxInspection, LoadFailure> load_inspection(const std::filesystem::path& path,
                                                                       const std::optional<SecretBytes>& password,
                                                                       WorkProgress* progress = nullptr,
                                                                       const WorkLimits& limits = default_work_limits);

// The load step of PEM inputs: checks that each path exists, reads each file whole (at most max_input_size),
// and makes one bundle of them with read_pem_bundle, which asks `key_password` only for an encrypted key. The
// files' text is wiped once read. What `key_password` throws passes through.
[[nodiscard]] std::variant<AssembledContents, LoadFailure>
load_pem_inputs(std::span<const std::filesystem::path> paths, const KeyPasswordSupplier& key_password,
                const WorkLimits& limits = default_work_limits);

// What a conversion writes.
enum class OutputForm {
    pem,     // PEM text
    pkcs12,  // a new PKCS#12 bundle
};

// One conversion: what it writes, who may read the file, and how the bytes are made.
struct Conversion {
    OutputForm form;
    FileAccess access;
    // Makes the whole output in memory; throws on failure (Cancelled when `progress` asks to stop).
    std::function<SecretBytes(const PfxContents& contents, const std::optional<SecretBytes>& password,
                              WorkProgress* progress)>
        make;
};

// The key, then its certificate, then the other certificates, as PEM.
extern const Conversion pem_conversion;
// A new PKCS#12 file under the same password with the strongest protection. Refuses a bundle that holds
// entries it cannot carry (see UncarriedEntries), saying what would be lost.
extern const Conversion upgrade_conversion;
// The same under compatible_protection (3DES and a SHA-1 MAC), for readers that cannot read the upgrade.
extern const Conversion compatible_upgrade_conversion;
// The same two, the key and its certificate named by contents.key_attributes.friendly_name ("friendlyname" where
// it has none) and the key carrying its Windows key-provider attributes: what the command line writes. The upgrades
// above name them "friendlyname" and carry no attribute, as the window always has.
extern const Conversion carrying_upgrade_conversion;
extern const Conversion carrying_compatible_upgrade_conversion;

// The carrying upgrade under `protection`, which the caller chooses (see audit/target_write.h): refuses what
// carrying_upgrade_conversion refuses.
SecretBytes make_carrying_upgrade_under(const Pkcs12Protection& protection, const PfxContents& contents,
                                        const std::optional<SecretBytes>& password, WorkProgress* progress);

// The parts of a bundle as separate PEM files, each one conversion: the key alone (unencrypted PKCS#8, readable by
// its owner alone), the key's certificate, the other certificates, and the certificate followed by the others.
// All but the first require the key's certificate; the certificate files are written with the usual access.
extern const Conversion key_pem_conversion;
extern const Conversion certificate_pem_conversion;
extern const Conversion chain_pem_conversion;
extern const Conversion full_chain_pem_conversion;
// The certificate, the other certificates and then the key, in one file readable by its owner alone.
extern const Conversion full_chain_and_key_pem_conversion;

// The files a bundle is split into, under the names certbot gives them, in the order they are written.
struct SplitFile {
    std::string_view name;
    const Conversion* conversion;
    bool only_with_other_certificates;  // left out when the bundle holds no certificate besides the key's
};
extern const SplitFile split_files[4];

struct ConversionOutcome {
    enum class Kind { succeeded, failed, cancelled };
    Kind kind;
    std::string detail;      // failed: why; otherwise empty
    WriteWarnings warnings;  // succeeded: what the user should know of the file replaced (see write_output_file)
};

// Makes the output of `conversion` and writes it to `output`, an existing file replaced only once the new one
// is complete. Nothing is written when making the output fails. The write's warnings come back in the outcome,
// each a sentence that quotes the file's name as it is (the front end escapes it for its terminal).
[[nodiscard]] ConversionOutcome convert(const Conversion& conversion, const PfxContents& contents,
                                        const std::optional<SecretBytes>& password, const std::filesystem::path& output,
                                        WorkProgress* progress = nullptr);

}  // namespace pfx
