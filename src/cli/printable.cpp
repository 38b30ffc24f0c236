#include "printable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "files/file_io.h"
#include "printable_table.h"

namespace pfx::cli {

namespace {

void escape_byte(std::string& out, unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

// \u and four digits; outside the Basic Multilingual Plane \U and eight digits, as C writes it, or for JSON the
// two \u escapes of its UTF-16 surrogate pair, which JSON readers take back as the character.
void escape_character(std::string& out, char32_t character, bool json)
{
    char text[16];
    if (character <= 0xFFFF) {
        std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(character));
    } else if (json) {
        const char32_t offset = character - 0x10000;
        std::snprintf(text, sizeof text, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (offset >> 10)),
                      static_cast<unsigned>(0xDC00 + (offset & 0x3FF)));
    } else {
        std::snprintf(text, sizeof text, "\\U%08x", static_cast<unsigned>(character));
    }
    out += text;
}

// Whether `character` (U+0080 or above) is one a reader cannot see or could take for another: see
// printable_table.h for which, and scripts/make-printable-table for where the table comes from.
bool escaped_character(char32_t character)
{
    const auto after =
        std::upper_bound(std::begin(escaped_code_points), std::end(escaped_code_points), character,
                         [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return after != std::begin(escaped_code_points) && character <= std::prev(after)->last;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and the character it encodes; 0 when the
// first byte does not begin one.
std::size_t decode(std::string_view text, char32_t& character)
{
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        character = first & 0x1F;
        minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        character = first & 0x0F;
        minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        character = first & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if ((byte(index) & 0xC0) != 0x80)
            return 0;
        character = character << 6 | (byte(index) & 0x3F);
    }
    if (character < minimum || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF))
        return 0;
    return length;
}

// Whether a backslash is written twice. Where a name can hold one (POSIX), "a\x0ab" and "a", line feed, "b" would
// otherwise print alike. On Windows no name holds a backslash or a control character, and a backslash is what
// separates a path's names, which stay as they are in every message.
#ifdef _WIN32
constexpr bool double_backslashes = false;
#else
constexpr bool double_backslashes = true;
#endif

// Copies `text` to the result, escaping what `printable` and `printable_json` escape; ASCII controls only with
// `ascii_controls`.
std::string escaped(std::string_view text, bool ascii_controls)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        if (first < 0x80) {
            if (ascii_controls && (first < 0x20 || first == 0x7F))
                escape_byte(out, first);
            else if (ascii_controls && double_backslashes && first == '\\')
                out += "\\\\";
            else
                out += text.front();
            text.remove_prefix(1);
            continue;
        }
        char32_t character = 0;
        const std::size_t length = decode(text, character);
        if (length == 0) {
            escape_byte(out, first);
            text.remove_prefix(1);
        } else if (escaped_character(character)) {
            escape_character(out, character, !ascii_controls);
            text.remove_prefix(length);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text)
{
    return escaped(text, true);
}

std::string printable_path(const std::filesystem::path& path)
{
    return printable(path_text(path));
}

std::string quoted_path(const std::filesystem::path& path)
{
    return "\"" + printable_path(path) + "\"";
}

std::string printable_json(std::string_view json)
{
    return escaped(json, false);
}

}  // namespace pfx::cli
