// Text from a bundle, and file names, made safe to print on a terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pfx::cli {

// `text` with everything a terminal would act on, or a reader could not see, written as an escape, and on POSIX
// systems the backslash itself written twice (\\), so that no name can print as another's escape: C0 and C1
// control characters and DEL (\x1b, \u009b); format characters, among them those that reorder text (\u202e),
// zero-width ones (\u200b, \ufeff), the soft hyphen (\u00ad) and tags (\U000e0041); line and paragraph separators
// and spaces other than U+0020 (\u2028, \u00a0); private-use, surrogate and unassigned code points; default
// ignorable code points such as the Hangul filler (\u3164) and variation selectors; and bytes that are not UTF-8
// (\xff). Outside the Basic Multilingual Plane the escape is \U and eight digits (\U000e0041). Everything
// else, letters outside ASCII included, is kept as it is. Which characters are which follows
// the Unicode version in printable_table.h.
std::string printable(std::string_view text);

// A path for a message, as printable() shows text.
std::string printable_path(const std::filesystem::path& path);

// The same in quotes: "\"out\x1b[31m.pem\"".
std::string quoted_path(const std::filesystem::path& path);

// The same for JSON that nlohmann-json wrote (it escapes C0 controls itself): the characters printable() escapes
// outside ASCII become \u escapes (a surrogate pair outside the Basic Multilingual Plane), which JSON readers take
// back as the same characters.
std::string printable_json(std::string_view json);

}  // namespace pfx::cli
