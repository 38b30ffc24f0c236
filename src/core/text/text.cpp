/*
 * Converts between UTF-8 and big-endian UTF-16 and formats bytes and counts for display. Both
 * directions work in code points: each decodes one character from its input, then encodes it for
 * the other form. Malformed input does not stop a conversion; U+FFFD takes its place and decoding
 * resumes shortly after. The functions keep no state between calls.
 */
#include "text/text.h"

namespace pfx {

namespace {

constexpr char32_t replacement = 0xFFFD;

}  // namespace

std::size_t encode_utf8(char32_t character, std::span<char, 4> out)
{
    // Replaced before the length is chosen, so a bad value takes the three bytes of U+FFFD.
    if ((character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF)
        character = replacement;
    if (character < 0x80) {
        out[0] = static_cast<char>(character);
        return 1;
    }
    // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    if (character < 0x800) {
        out[0] = static_cast<char>(0xC0 | (character >> 6));
        out[1] = static_cast<char>(0x80 | (character & 0x3F));
        return 2;
    }
    if (character < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (character >> 12));
        out[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (character & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (character >> 18));
    out[1] = static_cast<char>(0x80 | ((character >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (character & 0x3F));
    return 4;
}

void append_utf8(std::string& text, char32_t character)
{
    char bytes[4];
    text.append(bytes, encode_utf8(character, bytes));
}

std::string utf16be_to_utf8(std::span<const unsigned char> utf16)
{
    std::string out;
    // A two-byte unit becomes at most three bytes of UTF-8, and a four-byte surrogate pair becomes
    // four.
    out.reserve(utf16.size() * 3 / 2);
    std::size_t index = 0;
    auto unit_at = [&utf16](std::size_t at) { return static_cast<char32_t>(utf16[at] << 8 | utf16[at + 1]); };
    while (index + 1 < utf16.size()) {
        const char32_t unit = unit_at(index);
        index += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (index + 1 < utf16.size()) {
                const char32_t low = unit_at(index);
                // Only a low surrogate is consumed with the high one. Any other unit is left for
                // the next round, so a character after a lone high surrogate is not lost.
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    index += 2;
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            append_utf8(out, replacement);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    if (index < utf16.size())
        append_utf8(out, replacement);
    return out;
}

std::vector<unsigned char> utf8_to_utf16be(std::string_view utf8)
{
    std::vector<unsigned char> out;
    out.reserve(utf8.size() * 2);
    const auto append_unit = [&out](char32_t unit) {
        out.push_back(static_cast<unsigned char>(unit >> 8));
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
    };
    std::size_t index = 0;
    while (index < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[index]);
        // Zero marks a byte that cannot lead: a continuation byte (80 to BF) or F8 and above.
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xE0) == 0xC0 ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        char32_t character = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        // The length is checked against the input first, so the loop below never reads past its
        // end.
        bool well_formed = length != 0 && index + length <= utf8.size();
        for (std::size_t at = 1; well_formed && at < length; ++at) {
            const auto next = static_cast<unsigned char>(utf8[index + at]);
            well_formed = (next & 0xC0) == 0x80;
            character = character << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not characters.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!well_formed || character < least[length] || character > 0x10FFFF ||
            (character >= 0xD800 && character <= 0xDFFF)) {
            append_unit(replacement);
            // Skips one byte, not the claimed length, so valid text inside a broken sequence
            // survives: E2 82 41 gives U+FFFD twice, then "A".
            ++index;
            continue;
        }
        index += length;
        if (character >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its top ten bits give D83D, its low ten DE00.
            append_unit(0xD800 + ((character - 0x10000) >> 10));
            append_unit(0xDC00 + ((character - 0x10000) & 0x3FF));
        } else {
            append_unit(character);
        }
    }
    return out;
}

std::string hex_text(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index > 0)
            text += ':';
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

std::string group_thousands(std::int64_t value)
{
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string grouped;
    for (std::size_t index = 0; index < digits.size(); ++index) {
        // Counts the digits still to come: in 1234567 commas fall before index 1 (six left) and
        // index 4 (three left).
        if (index > 0 && (digits.size() - index) % 3 == 0)
            grouped += ',';
        grouped += digits[index];
    }
    return value < 0 ? "-" + grouped : grouped;
}

std::string count_of(std::int64_t count, std::string_view one, std::string_view many)
{
    // Only exactly 1 takes the singular, and the number is written without thousands separators.
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace pfx
