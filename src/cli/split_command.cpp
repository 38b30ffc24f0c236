#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "command.h"
#include "messages.h"
#include "printable.h"
#include "x509/certificate.h"
#include "x509/chain_order.h"

namespace pfx::cli {

namespace {

// Creates `folder` when nothing exists under its name; its parent must exist. On POSIX it is the owner's alone
// (0700) from the moment it exists; on Windows it takes its parent's access, and the key file in it is the
// owner's alone by its own access list. Returns the error message, or nothing when the folder is there.
std::optional<std::string> make_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(folder, error);
    if (std::filesystem::is_directory(status))
        return std::nullopt;
    if (std::filesystem::exists(status))
        return quoted_path(folder) + " is not a folder";
#ifdef _WIN32
    if (!std::filesystem::create_directory(folder, error) && error)
        return "could not create the folder " + quoted_path(folder) + ": " + system_error_text(error.value());
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "could not create the folder " + quoted_path(folder) + ": " + system_error_text(errno);
#endif
    return std::nullopt;
}

// The files of each layout, in the order they are written. A file that holds the chain alone is left out when
// there is no chain.
constexpr SplitFile nginx_files[] = {
    {"fullchain.pem", &full_chain_pem_conversion, false},
    {"privkey.pem", &key_pem_conversion, false},
};
constexpr SplitFile haproxy_files[] = {
    {"haproxy.pem", &full_chain_and_key_pem_conversion, false},
};
constexpr SplitFile kubernetes_files[] = {
    {"tls.crt", &full_chain_pem_conversion, false},
    {"tls.key", &key_pem_conversion, false},
};
constexpr SplitFile aws_acm_files[] = {
    {"certificate.pem", &certificate_pem_conversion, false},
    {"certificate_chain.pem", &chain_pem_conversion, true},
    {"private_key.pem", &key_pem_conversion, false},
};

std::span<const SplitFile> files_of(SplitLayout layout)
{
    switch (layout) {
    case SplitLayout::nginx: return nginx_files;
    case SplitLayout::haproxy: return haproxy_files;
    case SplitLayout::kubernetes: return kubernetes_files;
    case SplitLayout::aws_acm: return aws_acm_files;
    case SplitLayout::certbot:
    case SplitLayout::apache: break;
    }
    return split_files;
}

std::string subject_of(const CarriedCertificate& certificate)
{
    return printable(name_text(X509_get_subject_name(decode_carried_certificate(certificate.der()).get())));
}

// The key and its certificate, then the certificate's chain from its issuer upward, the root only when
// `with_root`: what servers send, whatever order the bundle keeps. Certificates on no step of the chain are
// named and left out.
PfxContents in_chain_order(const PfxContents& contents, bool with_root)
{
    PfxContents ordered;
    ordered.private_key = up_ref(contents.private_key.get());
    ordered.certificate = up_ref(contents.certificate.get());
    const std::vector<unsigned char> leaf = certificate_encoding(contents.certificate.get());
    const ChainOrder order = order_chain(der::bytes_of(leaf), contents.additional_certificates);
    const std::size_t kept = order.ends_in_root && !with_root ? order.chain.size() - 1 : order.chain.size();
    for (std::size_t step = 0; step < kept; ++step)
        ordered.additional_certificates.push_back(contents.additional_certificates[order.chain[step]]);
    if (!order.unrelated.empty()) {
        std::string subjects;
        for (const std::size_t index : order.unrelated)
            subjects += "\n  " + subject_of(contents.additional_certificates[index]);
        say("Warning: these certificates are not on the chain of the key's certificate; the files leave them out:" +
            subjects);
    }
    return ordered;
}

}  // namespace

int run(const SplitInvocation& invocation)
{
    const std::span<const SplitFile> layout_files = files_of(invocation.layout);
    const std::string_view failed_prefix = messages::split_failed_prefix;
    // Any of the names may be the bundle itself (split bundle.pfx where one of them links to it): its key in
    // the clear would replace it, or an old chain.pem removed would take it away.
    for (const SplitFile& file : layout_files) {
        if (output_is_an_input({&invocation.input, 1}, invocation.folder / std::filesystem::path(file.name),
                               failed_prefix))
            return exit_failed;
    }
    LoadedInput input;
    if (const std::optional<int> ended =
            load_convertible({invocation.input, invocation.password, invocation.max_seconds}, input))
        return *ended;
    // A key without its certificate makes no cert.pem or fullchain.pem; a folder of the key alone, or of the key
    // and earlier files beside it, would pass for a complete one.
    if (!input.contents.certificate) {
        say_error(invocation.input,
                  "The bundle holds no certificate for its private key, so there is no cert.pem or fullchain.pem to "
                  "write; nothing was written. 'pem' writes the key and the certificates it holds.");
        return exit_failed;
    }
    const std::string left_out = input.contents.uncarried.describe(false);
    if (!left_out.empty())
        say("Warning: the PEM files leave out " + left_out + " that the bundle also holds.");
    if (const std::optional<std::string> failure = make_folder(invocation.folder)) {
        say_error(invocation.folder, std::string(failed_prefix) + printable(*failure));
        return exit_failed;
    }
    const PfxContents contents = in_chain_order(input.contents, invocation.with_root);

    // Every file made in memory first, then all written as one change: a web server reloaded at any moment reads
    // the old set or the new one, never a new key beside an old certificate. A chain.pem left by an earlier split
    // would pair another bundle's chain with this certificate: it goes, once the rest is in place, when this
    // bundle has no chain.
    std::vector<SecretBytes> made;
    made.reserve(layout_files.size());
    std::vector<OutputFile> files;
    std::vector<std::filesystem::path> obsolete;
    std::string written;
    for (const SplitFile& file : layout_files) {
        const std::filesystem::path path = invocation.folder / std::filesystem::path(file.name);
        if (file.only_with_other_certificates && contents.additional_certificates.empty()) {
            obsolete.push_back(path);
            continue;
        }
        try {
            made.push_back(file.conversion->make(contents, input.password, nullptr));
        } catch (const std::exception& failure) {
            say_error(invocation.input,
                      std::string(failed_prefix) + printable(failure.what()) + "; nothing was written.");
            return exit_failed;
        }
        files.push_back({path, made.back().bytes(), file.conversion->access});
        written += (written.empty() ? "" : ", ") + std::string(file.name);
    }
    FileSetOutcome outcome;
    try {
        outcome = write_file_set(files, obsolete);
    } catch (const FileError& failure) {
        say_error(invocation.folder, std::string(failed_prefix) + printable(failure.what()));
        return exit_failed;
    }
    say("Successfully split into " + printable_path(invocation.folder) + ": " + written);
    for (const std::filesystem::path& removed : outcome.removed)
        say("Removed the " + printable(file_name_text(removed)) + " of an earlier split: this bundle holds no chain.");
    say_warnings(outcome.warnings);
    return exit_done;
}

}  // namespace pfx::cli
