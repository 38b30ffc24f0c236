// Reading the files of an audit on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audit/bundle_tree.h"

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

// Reads into `buffer` until it is full or the file ends; returns the count, or -1 with errno set.
ssize_t read_fully(int fd, unsigned char* buffer, std::size_t size)
{
    std::size_t length = 0;
    while (length < size) {
        const ssize_t got = ::read(fd, buffer + length, size - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(length);
}

BundleFile failed(std::string reason)
{
    BundleFile file;
    file.kind = BundleFile::Kind::failed;
    file.reason = std::move(reason);
    return file;
}

std::string too_large(std::size_t limit)
{
    return "it is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB, far more than any PKCS#12 bundle";
}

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
        return failed("could not open it: " + system_error_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return failed("could not read it: " + system_error_text(errno));
    BundleFile file;
    if (!S_ISREG(status.st_mode)) {
        file.kind = BundleFile::Kind::not_regular;
        return file;
    }
    // Reads of a regular file never wait; the flag is cleared anyway, as some network file systems honour it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    unsigned char start[pkcs12_start_length];
    const ssize_t start_length = read_fully(fd.get(), start, sizeof start);
    if (start_length < 0)
        return failed("could not read it: " + system_error_text(errno));
    if (!begins_like_pkcs12({start, static_cast<std::size_t>(start_length)})) {
        file.kind = BundleFile::Kind::other;
        return file;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > limit)
        return failed(too_large(limit));
    if (before_reading)
        before_reading(static_cast<std::uint64_t>(status.st_size));
    // One byte more than the size says, to see a file that grew meanwhile; never more than the limit allows.
    file.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), limit) + 1);
    std::copy(start, start + start_length, file.bytes.begin());
    std::size_t length = static_cast<std::size_t>(start_length);
    for (;;) {
        if (length == file.bytes.size()) {
            if (length > limit)
                break;
            file.bytes.resize(std::min(file.bytes.size() * 2, limit + 1));
        }
        const ssize_t got = read_fully(fd.get(), file.bytes.data() + length, file.bytes.size() - length);
        if (got < 0)
            return failed("could not read it: " + system_error_text(errno));
        length += static_cast<std::size_t>(got);
        if (length < file.bytes.size())
            break;
    }
    if (length > limit)
        return failed(too_large(limit));
    file.bytes.resize(length);
    file.kind = BundleFile::Kind::bundle;
    return file;
}

}  // namespace pfx::audit
