// What the command line says: the window's words for the same events, so that a script and a person at the
// window read the same thing, and the command line's own.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "audit/bundle_tree.h"
#include "pipeline/conversion.h"
#include "printable.h"

namespace pfx::cli::messages {

// What a failure, a success and the status line say for a kind of output.
struct OutputWords {
    std::string_view failed_prefix;  // + the reason
    std::string_view status_prefix;  // + the file's name
};

inline OutputWords words_for(OutputForm form)
{
    if (form == OutputForm::pem)
        return {"Failed to save PEM: ", "Successfully converted to "};
    return {"Failed to save PFX v3: ", "Successfully upgraded to "};
}

// What a failure of split says before its reason.
inline constexpr std::string_view split_failed_prefix = "Failed to split: ";

// The message for the PKCS#12 input at `path` that did not load, after the program's name and the path; empty
// when nothing is to be said (the user stopped it). Where the window's words would mislead at a shell (a missing
// file, a file of another kind), the command line says what a tool says; the load step's own messages (a wrong
// password, a bundle the reader refused) are the window's, the note on lines of its own. The detail is escaped:
// it may quote the input's path or text from the bundle.
inline std::string load_failed(const std::filesystem::path& path, const LoadFailure& failure)
{
    const std::string detail = printable(failure.detail);
    std::error_code ignored;
    switch (failure.kind) {
    case LoadFailure::Kind::invalid_path: return "No such file or directory";
    case LoadFailure::Kind::wrong_password: return "Invalid Password.";
    case LoadFailure::Kind::rejected: {
        // A file that does not even begin as PKCS#12 (a README, a PEM file) is not a damaged bundle.
        std::array<unsigned char, audit::pkcs12_start_length> start{};
        std::size_t length = 0;
        try {
            length = read_file_start(path, start);
        } catch (const std::exception&) {
            length = 0;
        }
        if (!audit::begins_like_pkcs12({start.data(), length}))
            return "not a PKCS#12 file";
        return "Failed to load PFX: " + detail +
               "\n\nNote: If this is a very old legacy format, ensure OpenSSL legacy provider is active.";
    }
    // The program's own refusal, which no legacy provider would change: the note would only mislead.
    case LoadFailure::Kind::refused: return "Failed to load PFX: " + detail;
    case LoadFailure::Kind::cancelled: return {};
    case LoadFailure::Kind::unexpected:
        if (std::filesystem::is_directory(path, ignored))
            return "Is a directory";
        break;
    case LoadFailure::Kind::no_key: break;
    }
    return "An unexpected error occurred: " + detail;
}

// The message for PEM inputs that did not make a bundle. The detail is escaped: it quotes the inputs (a block's
// label, OpenSSL's account of a damaged block, a path).
inline std::string pem_load_failed(const LoadFailure& failure)
{
    return "Failed to load PEM: " + printable(failure.detail);
}

}  // namespace pfx::cli::messages
