// The shared fixtures with the window's own types: paths as QString, bytes as QByteArray.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTest>

#include "fixtures.h"
#include "native_path.h"

namespace pfx::test {

// Runs the event loop until `done()` holds. No time limit of its own, which a loaded machine could miss: a test
// that never gets there is ended by the test runner's timeout.
template <typename Condition>
void wait_until(Condition done)
{
    while (!done())
        QTest::qWait(10);
}

// In Qt's form, with "/" between names on every system, as Qt's dialogs and drops give paths.
inline QString temporary_folder()
{
    return QDir::fromNativeSeparators(QFile::decodeName(QByteArray::fromStdString(temporary_directory().string())));
}

inline void write_bytes(const QString& path, std::string_view bytes)
{
    write_bytes(native_path(path), bytes);
}

inline void write_bytes(const QString& path, const char* text)
{
    write_bytes(native_path(path), std::string_view(text));
}

inline void write_bytes(const QString& path, const QByteArray& bytes)
{
    write_bytes(native_path(path), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

inline QByteArray read_bytes(const QString& path)
{
    return QByteArray::fromStdString(read_bytes(native_path(path)));
}

#ifndef _WIN32
inline unsigned posix_mode(const QString& path)
{
    return posix_mode(native_path(path));
}
#endif

}  // namespace pfx::test
