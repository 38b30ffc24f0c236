#include "core/file_io.h"

#include <optional>

#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace pfx {

namespace {

[[noreturn]] void fail(const char* action, const QString& path, const QString& reason)
{
    throw FileError(QStringLiteral("could not %1 \"%2\": %3")
                        .arg(QLatin1String(action), path, reason)
                        .toStdString());
}

#ifdef Q_OS_UNIX
// Narrows the process's file creation mask for the lifetime of the guard, so that a file created meanwhile is
// never accessible to anyone but its owner, not even for a moment before its mode is set.
class OwnerOnlyCreation {
public:
    OwnerOnlyCreation() : previous_(::umask(077)) {}
    ~OwnerOnlyCreation() { ::umask(previous_); }
    OwnerOnlyCreation(const OwnerOnlyCreation&) = delete;
    OwnerOnlyCreation& operator=(const OwnerOnlyCreation&) = delete;

private:
    mode_t previous_;
};
#endif

bool open_for_writing(QSaveFile& file, FileAccess access)
{
#ifdef Q_OS_UNIX
    std::optional<OwnerOnlyCreation> owner_only_creation;
    if (access == FileAccess::owner_only)
        owner_only_creation.emplace();
#else
    (void)access;
#endif
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

}  // namespace

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail("open", path, file.errorString());
    const QString too_large = QStringLiteral("it is larger than %1 MiB, far more than any PKCS#12 bundle")
                                  .arg(max_input_size / (1024 * 1024));
    if (file.size() > max_input_size)
        fail("read", path, too_large);
    // Read no more than the limit allows, also when the file grows meanwhile or reports no size (a pipe).
    QByteArray bytes = file.read(max_input_size + 1);
    if (file.error() != QFileDevice::NoError)
        fail("read", path, file.errorString());
    if (bytes.size() > max_input_size)
        fail("read", path, too_large);
    return bytes;
}

void write_file_atomically(const QString& path, std::span<const char> bytes, FileAccess access)
{
    QSaveFile file(path);
    const bool opened = open_for_writing(file, access);
    if (!opened)
        fail("write", path, file.errorString());

    // When it replaces a file, QSaveFile gives the new file the old one's mode; a key file must not inherit a
    // wider one, so the mode is set before the first byte is written.
    if (access == FileAccess::owner_only
        && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        fail("protect", path, file.errorString());
    }

    const auto size = static_cast<qint64>(bytes.size());
    if (file.write(bytes.data(), size) != size)
        fail("write", path, file.errorString());
    // Without a commit, QSaveFile's destructor removes the temporary file and the target stays as it was.
    if (!file.commit())
        fail("write", path, file.errorString());
}

}  // namespace pfx
