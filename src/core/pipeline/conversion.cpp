#include "pipeline/conversion.h"

#include <algorithm>

#include <openssl/buffer.h>
#include <openssl/pem.h>

#include "crypto/openssl_error.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"

namespace pfx {

namespace {

LoadFailure classify(const std::exception& failure)
{
    using Kind = LoadFailure::Kind;
    if (dynamic_cast<const Cancelled*>(&failure) != nullptr)
        return {Kind::cancelled, {}};
    // Our own refusal, which no legacy provider would change.
    if (dynamic_cast<const WorkRefused*>(&failure) != nullptr)
        return {Kind::refused, failure.what()};
    if (const auto* rejected = dynamic_cast<const Pkcs12Error*>(&failure)) {
        if (rejected->wrong_password())
            return {Kind::wrong_password, {}};
        return {Kind::rejected, rejected->what()};
    }
    return {Kind::unexpected, failure.what()};
}

template <typename Result, typename Open>
std::variant<Result, LoadFailure> load(const std::filesystem::path& path, Open&& open,
                                       InputKind kind = InputKind::anything)
{
    // Taken verbatim: a path with a stray space names another file.
    if (!path_exists(path))
        return LoadFailure{LoadFailure::Kind::invalid_path, {}};
    try {
        return open(read_file(path, max_input_size, kind));
    } catch (const std::exception& failure) {
        return classify(failure);
    }
}

SecretBytes make_pem(const PfxContents& contents, const std::optional<SecretBytes>&, WorkProgress*)
{
    return pem_bundle(contents);
}

SecretBytes make_upgrade_under(const Pkcs12Protection& protection, const PfxContents& contents,
                               const std::optional<SecretBytes>& password, WorkProgress* progress,
                               bool carry_key_attributes = false)
{
    // A user who upgrades in place, or deletes the original afterwards, must not lose what the new file would
    // leave out.
    const std::string lost = contents.uncarried.describe(true);
    if (!lost.empty()) {
        throw std::runtime_error("the bundle also holds " + lost +
                                 ", which the new file would not carry; nothing "
                                 "was written");
    }
    return encode_pfx(contents, password, protection, progress,
                      carry_key_attributes ? &contents.key_attributes : nullptr);
}

SecretBytes make_upgrade(const PfxContents& contents, const std::optional<SecretBytes>& password,
                         WorkProgress* progress)
{
    return make_upgrade_under(strongest_protection, contents, password, progress);
}

SecretBytes make_compatible_upgrade(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                    WorkProgress* progress)
{
    return make_upgrade_under(compatible_protection, contents, password, progress);
}

SecretBytes make_carrying_upgrade(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                  WorkProgress* progress)
{
    return make_upgrade_under(strongest_protection, contents, password, progress, true);
}

SecretBytes make_carrying_compatible_upgrade(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                             WorkProgress* progress)
{
    return make_upgrade_under(compatible_protection, contents, password, progress, true);
}

SecretBytes make_key_pem(const PfxContents& contents, const std::optional<SecretBytes>&, WorkProgress*)
{
    PfxContents key_alone;
    key_alone.private_key = up_ref(contents.private_key.get());
    return pem_bundle(key_alone);
}

// The key's certificate and, or, the other certificates, as PEM.
SecretBytes certificates_of(const PfxContents& contents, bool key_certificate, bool others)
{
    std::vector<unsigned char> key_der;
    const std::vector<der::Bytes> encodings = certificate_encodings(contents, key_certificate, others, key_der);
    return certificates_pem(encodings);
}

X509* key_certificate(const PfxContents& contents)
{
    if (!contents.certificate)
        throw std::runtime_error("the bundle holds no certificate for its private key");
    return contents.certificate.get();
}

SecretBytes make_certificate_pem(const PfxContents& contents, const std::optional<SecretBytes>&, WorkProgress*)
{
    key_certificate(contents);
    return certificates_of(contents, true, false);
}

SecretBytes make_chain_pem(const PfxContents& contents, const std::optional<SecretBytes>&, WorkProgress*)
{
    key_certificate(contents);
    return certificates_of(contents, false, true);
}

SecretBytes make_full_chain_pem(const PfxContents& contents, const std::optional<SecretBytes>&, WorkProgress*)
{
    key_certificate(contents);
    return certificates_of(contents, true, true);
}

// The certificate, the other certificates, then the key: one file for servers that read them all from one.
SecretBytes make_full_chain_and_key_pem(const PfxContents& contents, const std::optional<SecretBytes>& password,
                                        WorkProgress* progress)
{
    const SecretBytes certificates = make_full_chain_pem(contents, password, progress);
    const SecretBytes key = make_key_pem(contents, password, progress);
    SecretBytes both = SecretBytes::of_size(certificates.size() + key.size());
    std::copy(certificates.data(), certificates.data() + certificates.size(), both.writable().data());
    std::copy(key.data(), key.data() + key.size(), both.writable().data() + certificates.size());
    return both;
}

}  // namespace

SecretBytes make_carrying_upgrade_under(const Pkcs12Protection& protection, const PfxContents& contents,
                                        const std::optional<SecretBytes>& password, WorkProgress* progress)
{
    return make_upgrade_under(protection, contents, password, progress, true);
}

std::variant<LoadedInput, LoadFailure> load_input(const std::filesystem::path& path,
                                                  std::optional<SecretBytes> password, WorkProgress* progress,
                                                  const WorkLimits& limits, InputKind kind)
{
    return load<LoadedInput>(
        path,
        [&](std::vector<unsigned char> der) {
            // The walk takes the file's bytes over: the certificates point into them.
            PfxWalk walk(std::move(der), limits);
            walk.unlock(password, KeysWanted::first, progress);
            LoadedInput input;
            input.contents = open_pfx(walk);
            input.password = std::move(password);
            return input;
        },
        kind);
}

std::variant<PfxInspection, LoadFailure> load_inspection(const std::filesystem::path& path,
                                                         const std::optional<SecretBytes>& password,
                                                         WorkProgress* progress, const WorkLimits& limits)
{
    return load<PfxInspection>(path, [&](std::vector<unsigned char> der) {
        return PfxInspection(std::move(der), password, limits, progress);
    });
}

// The files that hold the private key unencrypted or in a bundle are their owner's alone.
const Conversion pem_conversion{OutputForm::pem, FileAccess::owner_only, make_pem};
const Conversion upgrade_conversion{OutputForm::pkcs12, FileAccess::owner_only, make_upgrade};
const Conversion compatible_upgrade_conversion{OutputForm::pkcs12, FileAccess::owner_only, make_compatible_upgrade};
const Conversion carrying_upgrade_conversion{OutputForm::pkcs12, FileAccess::owner_only, make_carrying_upgrade};
const Conversion carrying_compatible_upgrade_conversion{OutputForm::pkcs12, FileAccess::owner_only,
                                                        make_carrying_compatible_upgrade};
const Conversion key_pem_conversion{OutputForm::pem, FileAccess::owner_only, make_key_pem};
const Conversion full_chain_and_key_pem_conversion{OutputForm::pem, FileAccess::owner_only,
                                                   make_full_chain_and_key_pem};
// Certificates are public: servers and their users read them as they read any other file.
const Conversion certificate_pem_conversion{OutputForm::pem, FileAccess::usual, make_certificate_pem};
const Conversion chain_pem_conversion{OutputForm::pem, FileAccess::usual, make_chain_pem};
const Conversion full_chain_pem_conversion{OutputForm::pem, FileAccess::usual, make_full_chain_pem};

const SplitFile split_files[4] = {
    {"privkey.pem", &key_pem_conversion, false},
    {"cert.pem", &certificate_pem_conversion, false},
    {"chain.pem", &chain_pem_conversion, true},
    {"fullchain.pem", &full_chain_pem_conversion, false},
};

std::variant<AssembledContents, LoadFailure> load_pem_inputs(std::span<const std::filesystem::path> paths,
                                                             const KeyPasswordSupplier& key_password,
                                                             const WorkLimits& limits)
{
    using Kind = LoadFailure::Kind;
    // The text of the PEM inputs, which may hold a key in the clear, wiped when the load step ends.
    std::vector<SecretBytes> texts;
    std::vector<PemText> inputs;
    texts.reserve(paths.size());
    for (const std::filesystem::path& path : paths) {
        if (!path_exists(path))
            return LoadFailure{Kind::invalid_path, "\"" + path_text(path) + "\" does not exist"};
        try {
            texts.push_back(SecretBytes::adopt(read_file(path)));
        } catch (const FileError& failure) {
            return LoadFailure{Kind::unexpected, failure.what()};
        }
        inputs.push_back({path_text(path), texts.back().bytes()});
    }
    try {
        return read_pem_bundle(inputs, key_password, limits);
    } catch (const PemError& failure) {
        return LoadFailure{failure.no_key() ? Kind::no_key : Kind::rejected, failure.what()};
    } catch (const WorkRefused& failure) {
        return LoadFailure{Kind::refused, failure.what()};
    } catch (const OpenSslError& failure) {
        return LoadFailure{Kind::unexpected, failure.what()};
    }
}

ConversionOutcome convert(const Conversion& conversion, const PfxContents& contents,
                          const std::optional<SecretBytes>& password, const std::filesystem::path& output,
                          WorkProgress* progress)
{
    try {
        // The whole output exists in memory before the file is touched, so a failure here leaves the chosen path
        // as it was: not created, not truncated.
        const SecretBytes bytes = conversion.make(contents, password, progress);
        // The last moment the user can still stop it: nothing is written after a stop.
        if (progress != nullptr && !progress->advance(1, 1))
            throw Cancelled();
        return {ConversionOutcome::Kind::succeeded, {}, write_output_file(output, bytes.bytes(), conversion.access)};
    } catch (const Cancelled&) {
        return {ConversionOutcome::Kind::cancelled, {}, {}};
    } catch (const std::exception& failure) {
        return {ConversionOutcome::Kind::failed, failure.what(), {}};
    }
}

}  // namespace pfx
