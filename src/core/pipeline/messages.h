// The fixed texts the program shows, shared by every front end so that all of them say the same.
#pragma once

#include <string>
#include <string_view>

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

inline std::string with_reason(std::string_view prefix, std::string_view reason)
{
    std::string text(prefix);
    text += reason;
    return text;
}

// The message for a bundle the PKCS#12 reader rejected, given its description of why: the prefix, the
// description, and the note that names the legacy provider.
inline std::string pkcs12_rejected(std::string_view description)
{
    std::string text = with_reason(load_failed_prefix, description);
    text += "\n\n";
    text += legacy_note;
    return text;
}

}  // namespace pfx::messages
