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
        return "\"" + printable(path_text(folder)) + "\" is not a folder";
#ifdef _WIN32
    if (!std::filesystem::create_directory(folder, error) && error)
        return "could not create the folder \"" + printable(path_text(folder)) +
               "\": " + system_error_text(error.value());
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "could not create the folder \"" + printable(path_text(folder)) + "\": " + system_error_text(errno);
#endif
    return std::nullopt;
}

// A chain.pem left by an earlier split would pair another bundle's chain with this certificate: it goes when this
// bundle has no chain. Only a file or a link is removed, never a pipe or a device given on purpose.
bool remove_earlier(const std::filesystem::path& file)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status))
        return false;
    return std::filesystem::remove(file, error);
}

}  // namespace

int run(const SplitInvocation& invocation)
{
    LoadedInput input;
    if (const std::optional<int> ended =
            load_convertible({invocation.input, invocation.password, invocation.max_seconds}, input))
        return *ended;
    const PfxContents& contents = input.contents;
    // A key without its certificate makes no cert.pem or fullchain.pem; a folder of the key alone, or of the key
    // and earlier files beside it, would pass for a complete one.
    if (!contents.certificate) {
        say("The bundle holds no certificate for its private key, so there is no cert.pem or fullchain.pem to "
            "write; nothing was written. 'pem' writes the key and the certificates it holds.");
        return exit_failed;
    }
    const std::string left_out = contents.uncarried.describe(false);
    if (!left_out.empty())
        say("Warning: the PEM files leave out " + left_out + " that the bundle also holds.");
    if (const std::optional<std::string> failure = make_folder(invocation.folder)) {
        say(std::string(messages::words_for(OutputForm::pem).failed_prefix) + *failure);
        return exit_failed;
    }

    std::string written;
    for (const SplitFile& file : split_files) {
        const std::filesystem::path path = invocation.folder / std::filesystem::path(file.name);
        if (file.only_with_other_certificates && contents.additional_certificates.empty()) {
            if (remove_earlier(path))
                say("Removed the " + std::string(file.name) + " of an earlier split: this bundle holds no chain.");
            continue;
        }
        const ConversionOutcome outcome = convert(*file.conversion, contents, input.password, path);
        if (outcome.kind != ConversionOutcome::Kind::succeeded) {
            report(*file.conversion, outcome, path);
            if (!written.empty())
                say("Written before the failure: " + written + ".");
            return exit_failed;
        }
        written += (written.empty() ? "" : ", ") + std::string(file.name);
    }
    say("Successfully split into " + printable(path_text(invocation.folder)) + ": " + written);
    return exit_done;
}

}  // namespace pfx::cli
