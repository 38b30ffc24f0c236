#include "files/file_io_shared.h"

#include <random>

#include "text/text.h"

namespace pfx::file_layer {

namespace {

constexpr std::string_view temporary_prefix = ".pfx-";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::size_t temporary_digits = 16;

}  // namespace

void fail(std::string_view action, const std::filesystem::path& path, const std::string& reason)
{
    throw FileError("could not " + std::string(action) + " \"" + path_text(path) + "\": " + reason, reason);
}

FileError set_left_unchanged(const FileError& failure)
{
    return FileError(std::string(failure.what()) + "; no file of the set was changed", failure.reason());
}

std::string too_large(std::size_t limit)
{
    return "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB, far more than any PKCS#12 bundle";
}

std::string temporary_name()
{
    static constexpr char digits[] = "0123456789abcdef";
    // Not a secret, only unlikely to be taken already: creation refuses a name that is, and another is drawn.
    std::random_device random;
    std::string name(temporary_prefix);
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint32_t value = random();
        for (std::size_t digit = 0; digit < temporary_digits / 2; ++digit, value >>= 4)
            name += digits[value & 0xF];
    }
    return name.append(temporary_suffix);
}

bool is_temporary_name(std::string_view name)
{
    if (name.size() != temporary_prefix.size() + temporary_digits + temporary_suffix.size() ||
        !name.starts_with(temporary_prefix) || !name.ends_with(temporary_suffix))
        return false;
    const std::string_view digits = name.substr(temporary_prefix.size(), temporary_digits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char digit) { return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'); });
}

WriteWarning other_links_warning(const std::filesystem::path& path, std::uintmax_t links)
{
    const std::int64_t others = static_cast<std::int64_t>(links) - 1;
    return {WriteWarning::Kind::other_links_keep_old_contents, path,
            "\"" + path_text(path) + "\" was replaced, but it had " + count_of(others, "other name", "other names") +
                " (hard links), which still show the old contents"};
}

}  // namespace pfx::file_layer
