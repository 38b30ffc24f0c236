// The one place where the window's text becomes a file-system path.
#pragma once

#include <climits>
#include <filesystem>

#include <QFile>
#include <QString>

namespace pfx {

// The longest path the system opens, in the units of its own: UTF-16 code units on Windows (its long paths, of
// 32,767 with the terminating null), bytes elsewhere (PATH_MAX, with the null). A text of more characters names no
// file, whatever its encoding.
#ifdef _WIN32
inline constexpr int longest_path = 32'767 - 1;
#else
inline constexpr int longest_path = PATH_MAX - 1;
#endif

// The path the system knows by `text`: UTF-16 as it is on Windows; elsewhere the bytes Qt itself uses for the
// name (QFile::encodeName), so the window opens exactly the file Qt's dialogs showed.
inline std::filesystem::path native_path(const QString& text)
{
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    const QByteArray bytes = QFile::encodeName(text);
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
#endif
}

}  // namespace pfx
