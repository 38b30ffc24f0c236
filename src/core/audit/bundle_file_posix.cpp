// Reading the files of an audit on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "audit/bundle_tree.h"
#include "files/file_io_posix.h"
#include "files/file_io_shared.h"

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

BundleFile failed(std::string reason)
{
    BundleFile file;
    file.kind = BundleFile::Kind::failed;
    file.reason = std::move(reason);
    return file;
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

    const auto read_some_of_it = [&](std::span<unsigned char> buffer) { return read_some(fd.get(), buffer, path); };
    try {
        unsigned char start[pkcs12_start_length];
        const std::size_t start_length = file_layer::read_up_to(start, read_some_of_it);
        if (!begins_like_pkcs12({start, start_length})) {
            file.kind = BundleFile::Kind::other;
            return file;
        }
        if (static_cast<std::uintmax_t>(status.st_size) > limit)
            return failed(file_layer::too_large(limit));
        if (before_reading)
            before_reading(static_cast<std::uint64_t>(status.st_size));
        // One byte more than the size says, to see a file that grew meanwhile (and room for the start already read,
        // should it have grown since it was measured).
        file.bytes.resize(std::max(static_cast<std::size_t>(status.st_size), start_length) + 1);
        std::copy(start, start + start_length, file.bytes.begin());
        file_layer::read_rest(file.bytes, start_length, limit, read_some_of_it);
    } catch (const FileError& error) {
        return failed("could not read it: " + error.reason());
    }
    if (file.bytes.size() > limit)
        return failed(file_layer::too_large(limit));
    file.kind = BundleFile::Kind::bundle;
    return file;
}

}  // namespace pfx::audit
