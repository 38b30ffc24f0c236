// Reading the files of an audit on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "audit/bundle_file_read.h"
#include "files/file_io_posix.h"

namespace pfx::audit {

namespace {

// A file descriptor closed when the guard ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_link)
{
    struct stat status {};
    if ((follow_link ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

namespace {

FileIdentity identity(const struct stat& status)
{
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

int open_retrying(const char* path, int flags)
{
    int opened = -1;
    do {
        opened = ::open(path, flags | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    return opened;
}

BundleFile replaced()
{
    return bundle_reading::failed(std::string(replaced_since_listed));
}

}  // namespace

BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit,
                            const std::function<void(std::uint64_t size)>& before_reading,
                            const std::optional<ListedFile>& listed)
{
    // O_NONBLOCK: opening a FIFO does not wait for a writer. The type is then checked on the open file, so that
    // nothing put under the name since the folder was listed is read.
    const int no_link = listed && !listed->through_link ? O_NOFOLLOW : 0;
    const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | no_link;
    int opened = -1;
#ifdef O_PATH
    if (listed) {
        // What is under the name now is looked at before it is opened, so that a device put there is never
        // opened (opening some has effects); the file itself is then opened through that very look.
        const Descriptor look(open_retrying(path.c_str(), O_PATH | no_link));
        struct stat looked {};
        if (look.get() < 0 && errno == ENOENT)
            return replaced();
        if (look.get() < 0)
            return bundle_reading::failed("could not open it: " + system_error_text(errno));
        if (::fstat(look.get(), &looked) != 0 || identity(looked) != listed->identity || !S_ISREG(looked.st_mode))
            return replaced();
        opened = open_retrying(("/proc/self/fd/" + std::to_string(look.get())).c_str(), flags);
    }
#endif
    if (opened < 0)
        opened = open_retrying(path.c_str(), flags);
    const Descriptor fd(opened);
    if (fd.get() < 0 && listed && (errno == ELOOP || errno == ENOENT))
        return replaced();
    if (fd.get() < 0)
        return bundle_reading::failed("could not open it: " + system_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return bundle_reading::failed("could not read it: " + system_error_text(errno));
    if (listed && identity(status) != listed->identity)
        return replaced();
    if (!S_ISREG(status.st_mode)) {
        BundleFile file;
        file.kind = BundleFile::Kind::not_regular;
        return file;
    }
    // Reads of a regular file never wait; the flag is cleared anyway, as some network file systems honour it.
    const int file_flags = ::fcntl(fd.get(), F_GETFL);
    if (file_flags >= 0)
        ::fcntl(fd.get(), F_SETFL, file_flags & ~O_NONBLOCK);

    return bundle_reading::read_open_file(
        static_cast<std::uint64_t>(status.st_size), limit, before_reading,
        [&](std::span<unsigned char> buffer) { return read_some(fd.get(), buffer, path); });
}

}  // namespace pfx::audit
