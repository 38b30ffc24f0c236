// Reading the files of an audit on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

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

BundleFile read_bundle_file(const std::filesystem::path& path, std::size_t limit,
                            const std::function<void(std::uint64_t size)>& before_reading)
{
    // O_NONBLOCK: opening a FIFO does not wait for a writer. The type is then checked on the open file, so that
    // nothing put under the name since the folder was listed is read.
    int opened = -1;
    do {
        opened = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    const Descriptor fd(opened);
    if (fd.get() < 0)
        return bundle_reading::failed("could not open it: " + system_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return bundle_reading::failed("could not read it: " + system_error_text(errno));
    if (!S_ISREG(status.st_mode)) {
        BundleFile file;
        file.kind = BundleFile::Kind::not_regular;
        return file;
    }
    // Reads of a regular file never wait; the flag is cleared anyway, as some network file systems honour it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    return bundle_reading::read_open_file(
        static_cast<std::uint64_t>(status.st_size), limit, before_reading,
        [&](std::span<unsigned char> buffer) { return read_some(fd.get(), buffer, path); });
}

}  // namespace pfx::audit
