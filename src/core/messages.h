// The fixed texts the program shows, shared by every front end so that all of them say the same.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/pfx_open.h"

namespace pfx::messages {

inline constexpr std::string_view invalid_path = "Please select a valid PFX file.";
inline constexpr std::string_view invalid_password = "Invalid Password.";
inline constexpr std::string_view load_failed_prefix = "Failed to load PFX: ";
inline constexpr std::string_view legacy_note =
    "Note: If this is a very old legacy format, ensure OpenSSL legacy provider is active.";
inline constexpr std::string_view unexpected_prefix = "An unexpected error occurred: ";
inline constexpr std::string_view pem_failed_prefix = "Failed to save PEM: ";
inline constexpr std::string_view pem_succeeded = "PEM Conversion Successful!";
inline constexpr std::string_view pem_status_prefix = "Successfully converted to ";
inline constexpr std::string_view v3_failed_prefix = "Failed to save PFX v3: ";
inline constexpr std::string_view v3_succeeded = "PFX v3 Conversion Successful!";
inline constexpr std::string_view v3_status_prefix = "Successfully upgraded to ";

// The message for a bundle the PKCS#12 reader rejected, given the reader's description of why. The two tests
// are plain, case-sensitive substring tests: OpenSSL names a failed integrity check "mac verify failure".
inline std::string pkcs12_rejected(std::string_view description)
{
    if (description.find("Bad decrypt") != std::string_view::npos
        || description.find("mac verify failure") != std::string_view::npos) {
        return std::string(invalid_password);
    }
    std::string text(load_failed_prefix);
    text += description;
    text += "\n\n";
    text += legacy_note;
    return text;
}

inline std::string with_reason(std::string_view prefix, std::string_view reason)
{
    std::string text(prefix);
    text += reason;
    return text;
}

// The message for a failure while reading and opening an input file: the PKCS#12 reader's rejections are
// classified as above, anything else (the file could not be read) is unexpected.
inline std::string load_failure(const std::exception& failure)
{
    if (const auto* rejected = dynamic_cast<const Pkcs12Error*>(&failure))
        return pkcs12_rejected(rejected->what());
    return with_reason(unexpected_prefix, failure.what());
}

}  // namespace pfx::messages
