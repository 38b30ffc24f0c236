// What the command line says: the window's words for the same events, so that a script and a person at the
// window read the same thing, and the command line's own.
#pragma once

#include <string>
#include <string_view>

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

// The message for a PKCS#12 input that did not load; empty when nothing is to be said (the user stopped it). The
// detail is escaped: it may quote the input's path or text from the bundle.
inline std::string load_failed(const LoadFailure& failure)
{
    const std::string detail = printable(failure.detail);
    switch (failure.kind) {
    case LoadFailure::Kind::invalid_path: return "Please select a valid PFX file.";
    case LoadFailure::Kind::wrong_password: return "Invalid Password.";
    case LoadFailure::Kind::rejected:
        return "Failed to load PFX: " + detail +
               "\n\nNote: If this is a very old legacy format, ensure OpenSSL legacy provider is active.";
    // The program's own refusal, which no legacy provider would change: the note would only mislead.
    case LoadFailure::Kind::refused: return "Failed to load PFX: " + detail;
    case LoadFailure::Kind::cancelled: return {};
    case LoadFailure::Kind::unexpected:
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
