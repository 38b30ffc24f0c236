#include <cerrno>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "command.h"
#include "messages.h"
#include "printable.h"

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

}  // namespace

int run(const SplitInvocation& invocation)
{
    const std::string_view failed_prefix = messages::split_failed_prefix;
    // Any of the four names may be the bundle itself (split bundle.pfx where one of them links to it): its key in
    // the clear would replace it, or an old chain.pem removed would take it away.
    for (const SplitFile& file : split_files) {
        if (output_is_an_input({&invocation.input, 1}, invocation.folder / std::filesystem::path(file.name),
                               failed_prefix))
            return exit_failed;
    }
    LoadedInput input;
    if (const std::optional<int> ended =
            load_convertible({invocation.input, invocation.password, invocation.max_seconds}, input))
        return *ended;
    const PfxContents& contents = input.contents;
    // A key without its certificate makes no cert.pem or fullchain.pem; a folder of the key alone, or of the key
    // and earlier files beside it, would pass for a complete one.
    if (!contents.certificate) {
        say_error(invocation.input,
                  "The bundle holds no certificate for its private key, so there is no cert.pem or fullchain.pem to "
                  "write; nothing was written. 'pem' writes the key and the certificates it holds.");
        return exit_failed;
    }
    const std::string left_out = contents.uncarried.describe(false);
    if (!left_out.empty())
        say("Warning: the PEM files leave out " + left_out + " that the bundle also holds.");
    if (const std::optional<std::string> failure = make_folder(invocation.folder)) {
        say_error(invocation.folder, std::string(failed_prefix) + printable(*failure));
        return exit_failed;
    }

    // Every file made in memory first, then all written as one change: a web server reloaded at any moment reads
    // the old set or the new one, never a new key beside an old certificate. A chain.pem left by an earlier split
    // would pair another bundle's chain with this certificate: it goes, once the rest is in place, when this
    // bundle has no chain.
    std::vector<SecretBytes> made;
    made.reserve(std::size(split_files));
    std::vector<OutputFile> files;
    std::vector<std::filesystem::path> obsolete;
    std::string written;
    for (const SplitFile& file : split_files) {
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
    say("Successfully split into " + printable(path_text(invocation.folder)) + ": " + written);
    for (const std::filesystem::path& removed : outcome.removed)
        say("Removed the " + printable(file_name_text(removed)) + " of an earlier split: this bundle holds no chain.");
    say_warnings(outcome.warnings);
    return exit_done;
}

}  // namespace pfx::cli
