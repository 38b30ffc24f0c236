// The file layer on POSIX systems (Linux first: O_TMPFILE, O_PATH and /proc are used where the system has them).
//
// Paths are handed to the kernel, which follows links with every check it makes (permissions, Linux's
// protected_symlinks); the program reads a link itself only after the kernel has agreed to follow it, and only to
// learn which folder receives the temporary file. What is replaced is then checked to be the very file the
// kernel reached.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "files/ending_signals.h"
#include "files/file_io.h"
#include "files/file_io_posix.h"
#include "files/file_io_shared.h"
#include "files/file_set.h"

namespace pfx {

using file_layer::fail;
using file_layer::Flush;

namespace {

#ifdef O_PATH
// Opens a name for what the kernel says it is, without opening the file itself: a FIFO does not wait for a
// reader, a device is not started.
constexpr int look_only = O_PATH;
#else
constexpr int look_only = O_RDONLY | O_NONBLOCK;
#endif

[[noreturn]] void fail_errno(std::string_view action, const std::filesystem::path& path, int code)
{
    fail(action, path, system_error_text(code));
}

// A file descriptor closed when the guard ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports whether the close succeeded (a late write error can surface here).
    bool close()
    {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

// Descriptors 0, 1 and 2 are the standard streams. A file of ours that took one of those numbers while that
// stream is closed would receive what is written to it, and /dev/stdout would name our file: ours stay above.
[[nodiscard]] int off_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// openat() that retries an interrupted call, closes on exec and keeps off the standard streams' numbers.
[[nodiscard]] int open_at(int folder, const char* name, int flags, mode_t mode = 0)
{
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return off_standard_streams(fd);
}

bool same_identity(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Writes every byte; returns 0 or the errno of the failed write.
[[nodiscard]] int write_all(int fd, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

std::size_t read_some(int fd, std::span<unsigned char> buffer, const std::filesystem::path& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            fail_errno("read", path, errno);
    }
}

namespace {

// The process's file creation mask. umask() can only read it by setting it, and a file another thread (Qt's)
// created in between would get mode 0666; /proc/self/status (Linux 4.7 and later) reports it without changing it.
// Without /proc, the mask read once before main(), when no other thread exists yet, serves.
mode_t mask_read_by_setting()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}
const mode_t mask_at_start = mask_read_by_setting();

mode_t creation_mask()
{
    const Descriptor status(open_at(AT_FDCWD, "/proc/self/status", O_RDONLY));
    if (!status)
        return mask_at_start;
    char text[4096];
    std::size_t length = 0;
    while (length < sizeof text - 1) {
        const ssize_t got = ::read(status.get(), text + length, sizeof text - 1 - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    const std::string_view lines(text, length);
    const std::size_t field = lines.find("\nUmask:\t");
    if (field == std::string_view::npos)
        return mask_at_start;
    mode_t mask = 0;
    for (std::size_t at = field + 8; at < lines.size() && lines[at] >= '0' && lines[at] <= '7'; ++at)
        mask = mask * 8 + static_cast<mode_t>(lines[at] - '0');
    return mask & 0777;
}

// --- Temporary files that exist under a name, for discard_unfinished_outputs() ---

// Set for good by discard_unfinished_outputs(): the program is ending, and from then on no write begins and no
// temporary file is made.
std::atomic<bool> outputs_discarded{false};

// A fixed table, so that a signal handler can walk it: no allocation, no locks, atomics that are lock-free.
// A slot is claimed by a writer (filling), marked creating once its folder and name are set and while the file
// is being made under that name, armed once it exists, and then either freed by the writer or taken for good by
// a discard, which removes the file. A discard waits for a slot that is creating, so that a file made in the same
// moment is not missed; the writer holds the ending signals meanwhile, so that the wait is never on its own thread.
enum SlotState : int { slot_free, slot_filling, slot_creating, slot_armed, slot_discarding, slot_spent };
struct PendingSlot {
    std::atomic<int> state{slot_free};
    int folder = -1;
    char name[32] = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
PendingSlot pending_slots[64];

// Fails a write that would begin after a discard: the program is ending.
void refuse_after_discard(std::string_view action, const std::filesystem::path& path)
{
    if (outputs_discarded.load())
        fail(action, path, std::string(file_layer::discarded_reason));
}

// Sets of files being renamed into place; a discard waits for them, so that a set is never left half old, half new.
std::atomic<int> sets_being_placed{0};

// The registration of one temporary file's name, withdrawn when it goes. Registered before the name exists and
// withdrawn after it is gone (renamed or unlinked), so that no moment passes when an ending signal would leave it.
// With more writes in progress at once than there are slots, the extra ones go unregistered: a later write into
// the folder removes what they leave.
class PendingName {
public:
    PendingName() = default;
    ~PendingName() { withdraw(); }
    PendingName(const PendingName&) = delete;
    PendingName& operator=(const PendingName&) = delete;

    // Makes a file named `name` in `folder` with `create` (which returns 0 or an errno) once the name is
    // registered, so that a discard removes it whenever it comes. Returns what `create` returned, or ECANCELED
    // without calling it once the outputs were discarded.
    template <typename Create>
    [[nodiscard]] int create_registered(int folder, const std::string& name, Create&& create)
    {
        withdraw();
        const EndingSignalsHeld held;
        for (PendingSlot& slot : pending_slots) {
            int expected = slot_free;
            if (slot.state.compare_exchange_strong(expected, slot_filling, std::memory_order_acquire)) {
                slot_ = &slot;
                break;
            }
        }
        if (slot_ != nullptr && name.size() < sizeof slot_->name) {
            slot_->folder = folder;
            std::memcpy(slot_->name, name.c_str(), name.size() + 1);
            // Sequentially consistent with the discard's store and loads: either the discard sees this slot
            // creating and waits, or this sees the discard and makes nothing.
            slot_->state.store(slot_creating);
        } else {
            withdraw();
        }
        if (outputs_discarded.load()) {
            withdraw();
            return ECANCELED;
        }
        const int error = create();
        if (error != 0) {
            withdraw();
            return error;
        }
        if (slot_ != nullptr)
            slot_->state.store(slot_armed, std::memory_order_release);
        return 0;
    }

    void withdraw()
    {
        if (slot_ == nullptr)
            return;
        // A slot a discard has taken stays taken.
        int expected = slot_armed;
        if (!slot_->state.compare_exchange_strong(expected, slot_free, std::memory_order_acq_rel) &&
            (expected == slot_filling || expected == slot_creating)) {
            slot_->state.store(slot_free, std::memory_order_release);
        }
        slot_ = nullptr;
    }

private:
    PendingSlot* slot_ = nullptr;
};

// Removes the temporary files that another run of this program left in `folder` when it was killed outright:
// names of our form, regular files of this user, that nobody holds a lock on (a write in progress holds one on
// its temporary file from the moment it exists). A folder that cannot be listed is left as it is.
void remove_stale_temporaries(int folder)
{
    const int listing = open_at(folder, ".", O_RDONLY | O_DIRECTORY);
    if (listing < 0)
        return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
    if (!entries) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!file_layer::is_temporary_name(entry->d_name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN))
            continue;
        const Descriptor file(open_at(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid())
            continue;
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // Still the file locked, and no other under the same name meanwhile; the lock is held until it is gone.
        struct stat named {};
        if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_identity(named, opened))
            ::unlinkat(folder, entry->d_name, 0);
    }
}

// --- Finding the file a path writes to ---

#ifdef __linux__
constexpr long proc_super_magic = 0x9fa0;
#endif

// Whether `folder` is in /proc, whose links are not paths to follow but the kernel's own references (an open
// descriptor, a process's working folder).
bool in_proc(int folder)
{
#ifdef __linux__
    struct statfs system {};
    return ::fstatfs(folder, &system) == 0 && static_cast<long>(system.f_type) == proc_super_magic;
#else
    (void)folder;
    return false;
#endif
}

// Whether `folder` is this process's own table of open descriptors (/proc/self/fd, /proc/thread-self/fd).
bool is_own_descriptor_folder(int folder)
{
    struct stat status {};
    if (::fstat(folder, &status) != 0)
        return false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        const Descriptor table(open_at(AT_FDCWD, own, look_only | O_DIRECTORY));
        struct stat table_status {};
        if (table && ::fstat(table.get(), &table_status) == 0 && same_identity(status, table_status))
            return true;
    }
    return false;
}

// The descriptor number `name` stands for, when it is one.
std::optional<int> descriptor_number(std::string_view name)
{
    if (name.empty() || name.size() > 9)
        return std::nullopt;
    int number = 0;
    for (const char digit : name) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        number = number * 10 + (digit - '0');
    }
    return number;
}

// Where a write to a path goes.
struct Target {
    enum class Kind {
        regular,     // an existing regular file, `name` in `folder`: replaced
        missing,     // nothing yet, `name` in `folder`: created
        through,     // something that is not a regular file (a FIFO, a device): opened and written through
        descriptor,  // an open descriptor of this process (/dev/stdout, /dev/fd/3): written to as it is
    };
    Kind kind = Kind::missing;
    Descriptor folder;
    std::string name;
    struct stat status {};        // regular and through: the file's
    int descriptor = -1;          // descriptor: its number
    bool through_path = false;    // through: open the path as given (a link in /proc), not `name` in `folder`
    std::filesystem::path shown;  // `name` in `folder` as a path, for messages: the path given, the links' texts
                                  // put in where they lead
};

std::string link_text(int folder, const std::string& name, const std::filesystem::path& path)
{
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (length < 0)
            fail_errno("write", path, errno);
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Finds where a write to `path` goes. The kernel follows the whole path first (open with O_PATH): when it refuses
// (protected_symlinks, a permission, a loop), so does the write, with its reason. Then the links on the way are
// read one by one, each next folder again opened by the kernel, to reach the folder that holds the file; an
// existing file found there must be the one the kernel reached. Throws FileError.
[[nodiscard]] Target locate(const std::filesystem::path& path, std::string_view action)
{
    if (path.empty())
        fail_errno(action, path, ENOENT);
    Target target;
    target.name = path.filename().native();
    target.shown = path;
    if (target.name.empty() || target.name == "." || target.name == "..") {
        // Only a folder is named so (a path that ends in a slash, or in . or ..).
        struct stat status {};
        fail_errno(action, path, ::stat(path.c_str(), &status) != 0 && errno != ENOENT ? errno : EISDIR);
    }
    const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
    target.folder.reset(open_at(AT_FDCWD, folder_path.c_str(), look_only | O_DIRECTORY));
    if (!target.folder)
        fail_errno(action, path, errno);

    const Descriptor probe(open_at(target.folder.get(), target.name.c_str(), look_only | O_NOCTTY));
    const int probe_error = probe ? 0 : errno;
    if (probe_error != 0 && probe_error != ENOENT)
        fail_errno(action, path, probe_error);
    struct stat reached {};
    if (probe && ::fstat(probe.get(), &reached) != 0)
        fail_errno(action, path, errno);
    if (probe && S_ISDIR(reached.st_mode))
        fail_errno(action, path, EISDIR);

    for (int links = 0;; ++links) {
        if (links > 40)
            fail_errno(action, path, ELOOP);
        if (in_proc(target.folder.get())) {
            if (const std::optional<int> number = descriptor_number(target.name);
                number && is_own_descriptor_folder(target.folder.get())) {
                target.kind = Target::Kind::descriptor;
                target.descriptor = *number;
                return target;
            }
            // Anything else in /proc is the kernel's to open.
            if (!probe)
                fail_errno(action, path, probe_error);
            target.kind = Target::Kind::through;
            target.status = reached;
            target.through_path = true;
            return target;
        }
        struct stat entry {};
        if (::fstatat(target.folder.get(), target.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && !probe) {
                target.kind = Target::Kind::missing;
                return target;
            }
            fail_errno(action, path, errno == ENOENT ? EAGAIN : errno);
        }
        if (!S_ISLNK(entry.st_mode)) {
            if (probe && !same_identity(entry, reached))
                fail(action, path, "it was replaced by another file meanwhile");
            if (S_ISDIR(entry.st_mode))
                fail_errno(action, path, EISDIR);
            target.kind = S_ISREG(entry.st_mode) ? Target::Kind::regular : Target::Kind::through;
            target.status = entry;
            return target;
        }
        const std::filesystem::path link(link_text(target.folder.get(), target.name, path));
        const std::string next_name = link.filename().native();
        if (next_name.empty() || next_name == "." || next_name == "..")
            fail_errno(action, path, probe ? EISDIR : probe_error);
        const std::filesystem::path next_folder = link.has_parent_path() ? link.parent_path() : ".";
        Descriptor folder(open_at(target.folder.get(), next_folder.c_str(), look_only | O_DIRECTORY));
        if (!folder)
            fail_errno(action, path, errno);
        target.folder = std::move(folder);
        target.name = next_name;
        target.shown = link.is_absolute() ? link : target.shown.parent_path() / link;
    }
}

// An existing file is replaced only when this user could also write into it, as a shell's redirection would:
// a file made read-only is refused rather than silently replaced. Root may write anything, and so replaces.
void check_may_replace(const Target& target, const std::filesystem::path& path, std::string_view action)
{
    if (::faccessat(target.folder.get(), target.name.c_str(), W_OK, AT_EACCESS) == 0)
        return;
    const int error = errno;
    if (error != EACCES && error != EPERM)
        fail_errno(action, path, error);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(target.status.st_mode & 07777));
    fail(action, path,
         system_error_text(error) + " (the file is read-only to this user, mode " + mode +
             "; it is replaced only when it could be written)");
}

// The reason a new file could not be made in a replaced file's folder, or put over it there: the file itself may
// be writable, but it is only ever replaced by a complete new file beside it, never rewritten where it is, where
// a failure halfway would leave it damaged.
[[nodiscard]] std::string replace_refused(int error, const Target& target)
{
    // What a discard took away fails in turn (the temporary file is gone); the discard is the reason.
    if (outputs_discarded.load())
        return std::string(file_layer::discarded_reason);
    const std::string reason = system_error_text(error);
    if (target.kind != Target::Kind::regular || (error != EACCES && error != EPERM))
        return reason;
    return reason + " (this user may not add or replace files in its folder, which replacing it in one step needs)";
}

// The file being written, until it is renamed over the target: created owner-only in the target's folder,
// unnamed where the file system allows (O_TMPFILE) so that nobody can open it at all until it is complete, and
// otherwise under a short name of our form; removed again unless it was put in place. It holds a shared lock on
// itself for its whole life, which tells the sweep of stale temporary files that it is in use.
class TemporaryFile {
public:
    explicit TemporaryFile(int folder) : folder_(folder)
    {
        // The program is ending: nothing new is begun.
        if (outputs_discarded.load()) {
            error_ = ECANCELED;
            return;
        }
#ifdef O_TMPFILE
        // File systems without it (NFS, SMB, many FUSE systems) refuse with EOPNOTSUPP or EISDIR; then a name.
        // An unnamed file is given its name through /proc; without /proc only privileged processes could.
        static const bool can_be_named = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
        if (can_be_named) {
            fd_.reset(open_at(folder, ".", O_TMPFILE | O_WRONLY, S_IRUSR | S_IWUSR));
            if (fd_) {
                ::flock(fd_.get(), LOCK_SH);
                return;
            }
        }
#endif
        const auto [name, error] = file_layer::with_fresh_name(EEXIST, [&](const std::string& candidate) {
            return pending_.create_registered(folder, candidate, [&] {
                fd_.reset(
                    open_at(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
                if (!fd_)
                    return errno;
                ::flock(fd_.get(), LOCK_SH);
                // Another run's sweep may have taken the file in the moment before the lock; then another name.
                struct stat status {};
                if (::fstat(fd_.get(), &status) == 0 && status.st_nlink == 0) {
                    fd_.reset();
                    return EEXIST;
                }
                return 0;
            });
        });
        name_ = name;
        error_ = error;
    }
    ~TemporaryFile()
    {
        fd_.reset();
        if (!name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const
    {
        return fd_.get();
    }
    [[nodiscard]] int creation_error() const
    {
        return fd_ ? 0 : error_;
    }
    bool unnamed() const
    {
        return name_.empty();
    }
    const std::string& name() const
    {
        return name_;
    }

    // Gives an unnamed file a name of our form in the folder; returns 0 or an errno.
    [[nodiscard]] int name_it()
    {
        if (!name_.empty())
            return 0;
        const auto [name, error] = file_layer::with_fresh_name(EEXIST, [&](const std::string& candidate) {
            return pending_.create_registered(folder_, candidate, [&] { return link_unnamed(candidate.c_str()); });
        });
        name_ = name;
        return error;
    }

    // Puts the complete file in place as `name` in the folder, where nothing is yet when `replacing` is false;
    // returns 0 or an errno. Afterwards nothing is left to remove.
    [[nodiscard]] int put_in_place(const char* name, bool replacing)
    {
        // An unnamed file for a new name is linked there directly: it never has any other name.
        if (unnamed() && !replacing) {
            const int error = link_unnamed(name);
            if (error == 0) {
                if (fd_.close())
                    return 0;
                const int close_error = errno;
                ::unlinkat(folder_, name, 0);
                return close_error;
            }
            if (error != EEXIST)
                return error;
        }
        if (const int error = name_it())
            return error;
        if (!fd_.close())
            return errno;
        if (::renameat(folder_, name_.c_str(), folder_, name) != 0)
            return errno;
        name_.clear();
        pending_.withdraw();
        return 0;
    }

    // Puts the complete file in place as `name` in the folder only where nothing is under that name, a link
    // included; returns 0, EEXIST where something is, or another errno. Afterwards nothing is left to remove.
    [[nodiscard]] int put_in_place_new(const char* name)
    {
        if (unnamed()) {
            const int error = link_unnamed(name);
            if (error != 0)
                return error;
            if (fd_.close())
                return 0;
            const int close_error = errno;
            ::unlinkat(folder_, name, 0);
            return close_error;
        }
        if (!fd_.close())
            return errno;
        // RENAME_NOREPLACE where the file system has it; otherwise a second name, which cannot be made over
        // anything either, then the temporary name removed.
        int error = EINVAL;
#ifdef RENAME_NOREPLACE
        error = ::renameat2(folder_, name_.c_str(), folder_, name, RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
        if (error == EINVAL || error == ENOSYS) {
            error = ::linkat(folder_, name_.c_str(), folder_, name, 0) == 0 ? 0 : errno;
            if (error == 0)
                ::unlinkat(folder_, name_.c_str(), 0);
        }
        if (error != 0)
            return error;
        name_.clear();
        pending_.withdraw();
        return 0;
    }

    // Exchanges the complete file with what is under `name` in the folder, in one step (RENAME_EXCHANGE): then
    // the file is under `name` and what was there under the temporary name, which the destructor removes. Returns
    // 0 or an errno: EINVAL or ENOSYS where the file system cannot exchange.
    [[nodiscard]] int exchange_with(const char* name)
    {
        if (const int error = name_it())
            return error;
        if (!fd_.close())
            return errno;
#ifdef RENAME_EXCHANGE
        return ::renameat2(folder_, name_.c_str(), folder_, name, RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
        (void)name;
        return ENOSYS;
#endif
    }

    // Leaves what is under the temporary name where it is: it is not this file's to remove.
    void forget()
    {
        name_.clear();
        pending_.withdraw();
    }

private:
    [[nodiscard]] int link_unnamed(const char* name)
    {
        // Through /proc, which needs no privilege; without /proc, directly, which needs CAP_DAC_READ_SEARCH.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), folder_, name, AT_SYMLINK_FOLLOW) == 0)
            return 0;
#ifdef AT_EMPTY_PATH
        if (errno == ENOENT && ::linkat(fd_.get(), "", folder_, name, AT_EMPTY_PATH) == 0)
            return 0;
#endif
        return errno;
    }

    int folder_;
    Descriptor fd_;
    std::string name_;
    PendingName pending_;
    int error_ = 0;
};

// Makes the new contents of `target` complete in a temporary file in its folder: created owner-only, written by
// `fill` (which returns 0 or an errno), flushed to disk as `flush` says and given `mode`. Throws FileError naming
// `path`.
template <typename Fill>
std::unique_ptr<TemporaryFile> prepare(const Target& target, const std::filesystem::path& path, std::string_view action,
                                       Fill&& fill, mode_t mode, Flush flush)
{
    auto temporary = std::make_unique<TemporaryFile>(target.folder.get());
    if (const int error = temporary->creation_error())
        fail(action, path, replace_refused(error, target));
    if (const int error = fill(temporary->fd()))
        fail_errno(action, path, error);
    if (flush == Flush::to_disk && ::fsync(temporary->fd()) != 0 && errno != EINVAL)
        fail_errno(action, path, errno);
    if (::fchmod(temporary->fd(), mode) != 0)
        fail_errno("protect", path, errno);
    return temporary;
}

// Flushes a folder's entries, so that a rename in it reaches the disk; a failure loses nothing already written.
void sync_folder(int folder)
{
    const Descriptor entries(open_at(folder, ".", O_RDONLY | O_DIRECTORY));
    if (entries)
        ::fsync(entries.get());
}

void put_in_place(TemporaryFile& temporary, const Target& target, const std::filesystem::path& path,
                  std::string_view action, Flush flush)
{
    // After a discard nothing more is put in place: the program is ending, and what it makes is not wanted. (A set
    // already being renamed is finished instead, and the discard waits for it.)
    refuse_after_discard(action, path);
    if (const int error = temporary.put_in_place(target.name.c_str(), target.kind == Target::Kind::regular))
        fail(action, path, replace_refused(error, target));
    if (flush == Flush::to_disk)
        sync_folder(target.folder.get());
}

// Writes to what is not a regular file (a FIFO, a device, an open descriptor): nothing is created or truncated.
void write_through(const Target& target, const std::filesystem::path& path, std::span<const unsigned char> bytes)
{
    if (target.kind == Target::Kind::descriptor) {
        if (const int error = write_all(target.descriptor, bytes))
            fail_errno("write", path, error);
        return;
    }
    const Descriptor fd(target.through_path
                            ? open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_NOCTTY)
                            : open_at(target.folder.get(), target.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW));
    if (!fd)
        fail_errno("write", path, errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !same_identity(opened, target.status))
        fail("write", path, "it was replaced by another file meanwhile");
    if (const int error = write_all(fd.get(), bytes))
        fail_errno("write", path, error);
}

// The mode a new file for `target` is given once all of it is written. A key file is 0600 whatever it replaces and
// whatever the creation mask; other files keep a replaced file's mode (without setuid, setgid and sticky bits,
// which would be wrong on a file now this user's) or follow the creation mask.
[[nodiscard]] mode_t mode_for(FileAccess access, const Target& target)
{
    if (access == FileAccess::owner_only)
        return S_IRUSR | S_IWUSR;
    return target.kind == Target::Kind::regular ? (target.status.st_mode & 0777) : (0666 & ~creation_mask());
}

// Holds the ending signals while a set of files is renamed into place, and makes a discard on another thread wait,
// so that the set is never left half old, half new.
class PlacingHeld final : public file_layer::SetBeingPlaced {
public:
    PlacingHeld() { sets_being_placed.fetch_add(1); }
    ~PlacingHeld() override { sets_being_placed.fetch_sub(1); }
    PlacingHeld(const PlacingHeld&) = delete;
    PlacingHeld& operator=(const PlacingHeld&) = delete;

private:
    const EndingSignalsHeld held_;  // first: no ending signal on this thread while the discard would wait for it
};

// One file of a set on POSIX: its target in its folder's handle, its temporary file, and while the set is placed
// a second name of the file it replaces, locked as a temporary file is so that another run's sweep leaves it.
class PosixSetMember final : public file_layer::SetMember {
public:
    PosixSetMember(const OutputFile& file, Target target) : path_(file.path), target_(std::move(target)) {}
    ~PosixSetMember() override { drop_old(); }

    Kind kind() const override
    {
        switch (target_.kind) {
        case Target::Kind::regular: return Kind::replaced;
        case Target::Kind::missing: return Kind::created;
        default: return Kind::through;
        }
    }
    std::uintmax_t links() const override { return target_.status.st_nlink; }
    std::optional<file_layer::FolderIdentity> folder() const override
    {
        struct stat status {};
        if (::fstat(target_.folder.get(), &status) != 0)
            return std::nullopt;
        return file_layer::FolderIdentity{static_cast<std::uint64_t>(status.st_dev),
                                          static_cast<std::uint64_t>(status.st_ino)};
    }
    void sweep_folder() override { remove_stale_temporaries(target_.folder.get()); }
    void prepare(std::span<const unsigned char> bytes, FileAccess access) override
    {
        // A set is flushed whole: its files are meant to be read together, and a crash must not leave some of them
        // new and others empty.
        temporary_ = ::pfx::prepare(
            target_, path_, "write", [&](int fd) { return write_all(fd, bytes); }, mode_for(access, target_),
            Flush::to_disk);
        if (const int error = temporary_->name_it())
            fail("write", path_, replace_refused(error, target_));
    }
    void write_through(std::span<const unsigned char> bytes) override { ::pfx::write_through(target_, path_, bytes); }
    void keep_old() override
    {
        const int folder = target_.folder.get();
        old_lock_.reset(open_at(folder, target_.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        if (old_lock_)
            ::flock(old_lock_.get(), LOCK_SH | LOCK_NB);
        old_name_ = file_layer::with_fresh_name(EEXIST, [&](const std::string& candidate) {
                        return ::linkat(folder, target_.name.c_str(), folder, candidate.c_str(), 0) == 0 ? 0 : errno;
                    }).first;
    }
    std::optional<std::string> put_in_place() override
    {
        if (const int error = temporary_->put_in_place(target_.name.c_str(), true))
            return replace_refused(error, target_);
        return std::nullopt;
    }
    bool undo() override
    {
        const int folder = target_.folder.get();
        if (target_.kind != Target::Kind::regular)
            return ::unlinkat(folder, target_.name.c_str(), 0) == 0;
        if (old_name_.empty() || ::renameat(folder, old_name_.c_str(), folder, target_.name.c_str()) != 0)
            return false;
        old_name_.clear();
        return true;
    }
    void drop_old() noexcept override
    {
        if (!old_name_.empty())
            ::unlinkat(target_.folder.get(), old_name_.c_str(), 0);
        old_name_.clear();
    }
    void settle() noexcept override { sync_folder(target_.folder.get()); }

private:
    std::filesystem::path path_;
    Target target_;
    std::unique_ptr<TemporaryFile> temporary_;
    std::string old_name_;
    Descriptor old_lock_;
};

class PosixSet final : public file_layer::SetSystem {
public:
    std::unique_ptr<file_layer::SetMember> locate(const OutputFile& file) override
    {
        refuse_after_discard("write", file.path);
        Target target = ::pfx::locate(file.path, "write");
        if (target.kind == Target::Kind::regular)
            check_may_replace(target, file.path, "write");
        return std::make_unique<PosixSetMember>(file, std::move(target));
    }
    // Sequentially consistent with the discard: either it waits for this set, or discarded() sees it.
    std::unique_ptr<file_layer::SetBeingPlaced> begin_placing() override { return std::make_unique<PlacingHeld>(); }
    bool discarded() const override { return outputs_discarded.load(); }
    file_layer::Removal remove_obsolete(const std::filesystem::path& path) override
    {
        using Result = file_layer::Removal::Result;
        const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
        const Descriptor folder(open_at(AT_FDCWD, folder_path.c_str(), look_only | O_DIRECTORY));
        struct stat status {};
        const std::string name = path.filename().native();
        if (!folder || ::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? file_layer::Removal{}
                                   : file_layer::Removal{Result::failed, system_error_text(errno)};
        if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
            return {};
        if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
            return errno == ENOENT ? file_layer::Removal{}
                                   : file_layer::Removal{Result::failed, system_error_text(errno)};
        sync_folder(folder.get());
        return {Result::removed, {}};
    }
};

}  // namespace

bool path_exists(const std::filesystem::path& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t limit, InputKind kind)
{
    // O_NONBLOCK where only a regular file will do: opening a FIFO then does not wait for a writer.
    const bool regular_only = kind == InputKind::regular_only;
    const Descriptor fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | (regular_only ? O_NONBLOCK : 0)));
    if (!fd)
        fail_errno("open", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail_errno("read", path, errno);
    if (S_ISDIR(status.st_mode))
        fail_errno("read", path, EISDIR);
    const bool regular = S_ISREG(status.st_mode);
    if (regular_only && !regular)
        fail("read", path, "it is not a regular file");
    if (regular_only) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    if (regular && static_cast<std::uintmax_t>(status.st_size) > limit)
        fail("read", path, file_layer::too_large(limit));
    return file_layer::read_whole(regular ? static_cast<std::size_t>(status.st_size) : 64 * 1024, limit, path,
                                  [&](std::span<unsigned char> buffer) { return read_some(fd.get(), buffer, path); });
}

std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer)
{
    const Descriptor fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY));
    if (!fd)
        fail_errno("open", path, errno);
    return file_layer::read_up_to(buffer,
                                  [&](std::span<unsigned char> part) { return read_some(fd.get(), part, path); });
}

WriteWarnings write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                FileAccess access)
{
    refuse_after_discard("write", path);
    const Target target = locate(path, "write");
    if (target.kind == Target::Kind::through || target.kind == Target::Kind::descriptor) {
        write_through(target, path, bytes);
        return {};
    }
    const bool replacing = target.kind == Target::Kind::regular;
    if (replacing)
        check_may_replace(target, path, "write");
    remove_stale_temporaries(target.folder.get());
    const mode_t mode = mode_for(access, target);
    const Flush flush = replacing ? Flush::to_disk : Flush::by_the_system;
    const std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path, "write", [&](int fd) { return write_all(fd, bytes); }, mode, flush);
    put_in_place(*temporary, target, path, "write", flush);
    WriteWarnings warnings;
    if (replacing && target.status.st_nlink > 1)
        warnings.push_back(file_layer::other_links_warning(path, target.status.st_nlink));
    return warnings;
}

FileSetOutcome write_file_set(std::span<const OutputFile> files, std::span<const std::filesystem::path> obsolete)
{
    PosixSet system;
    return file_layer::write_set(system, files, obsolete);
}

namespace {

// Writes `bytes` as a new file named `target.name` in `target.folder`, never over anything (see write_new_file).
void write_new_in(const Target& target, const std::filesystem::path& path, std::span<const unsigned char> bytes,
                  const std::optional<FileOwner>& owner)
{
    struct stat entry {};
    if (::fstatat(target.folder.get(), target.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
        fail("write", path, std::string(file_layer::name_taken_reason));
    if (errno != ENOENT)
        fail_errno("write", path, errno);
    remove_stale_temporaries(target.folder.get());
    const std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path, "write", [&](int fd) { return write_all(fd, bytes); }, S_IRUSR | S_IWUSR, Flush::to_disk);
    // The superuser writing for another user gives the file to them: theirs alone, as it would be had they made it.
    if (owner && owner->user != static_cast<std::uint64_t>(::geteuid()) &&
        ::fchown(temporary->fd(), static_cast<uid_t>(owner->user), static_cast<gid_t>(owner->group)) != 0)
        fail_errno("protect", path, errno);
    refuse_after_discard("write", path);
    if (const int error = temporary->put_in_place_new(target.name.c_str()))
        fail("write", path,
             error == EEXIST ? std::string(file_layer::name_taken_reason) : replace_refused(error, target));
    sync_folder(target.folder.get());
}

// Gives the new contents `fd` of a replaced file the old one's owner, group and mode (`old`): its owner and group
// first, its mode then (a change of owner clears setuid and setgid bits, which are not carried over anyway). An
// ordinary user may give a file only a group of their own; where the owner or the group cannot be kept, the
// warnings say so and no group gains access. Throws FileError when the mode cannot be set.
WriteWarnings keep_owner_and_mode(int fd, const struct stat& old, const std::filesystem::path& path)
{
    WriteWarnings warnings;
    mode_t mode = old.st_mode & 0777;
    const uid_t user = ::geteuid();
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (old.st_uid != user) {
            warnings.push_back({WriteWarning::Kind::owner_not_kept, path,
                                "\"" + path_text(path) +
                                    "\" now belongs to this user instead of its earlier owner (user " +
                                    std::to_string(old.st_uid) + "), who cannot be given the file"});
        }
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_IRWXG);
            warnings.push_back({WriteWarning::Kind::group_not_kept, path,
                                "\"" + path_text(path) +
                                    "\" now has this user's group instead of its earlier one (group " +
                                    std::to_string(old.st_gid) +
                                    "), which this user cannot give it; the group's access was taken away"});
        }
    }
    if (::fchmod(fd, mode) != 0)
        fail_errno("protect", path, errno);
    return warnings;
}

}  // namespace

void write_new_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                    const std::optional<FileOwner>& owner)
{
    refuse_after_discard("write", path);
    // The name itself is looked at, not where a link under it leads: a link there, dangling or not, is refused.
    Target target;
    target.name = path.filename().native();
    if (target.name.empty() || target.name == "." || target.name == "..")
        fail_errno("write", path, EISDIR);
    const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
    target.folder.reset(open_at(AT_FDCWD, folder_path.c_str(), look_only | O_DIRECTORY));
    if (!target.folder)
        fail_errno("write", path, errno);
    write_new_in(target, path, bytes, owner);
}

struct FileInPlace::Held {
    Target target;          // the folder reached and the file's name in it
    Descriptor file;        // the file, open for reading
    struct stat status {};  // the file's, when it was opened
    std::string beside;     // the name write_beside gave its file, with that file's status
    struct stat beside_status {};
};

FileInPlace::FileInPlace(const std::filesystem::path& path, const std::optional<Listed>& listed)
    : path_(path), held_(std::make_unique<Held>())
{
    Held& held = *held_;
    if (listed && !listed->through_link) {
        // The name in the folder the kernel reaches, as it is: a link put there since is not followed.
        held.target.name = path.filename().native();
        held.target.shown = path;
        const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
        held.target.folder.reset(open_at(AT_FDCWD, folder_path.c_str(), look_only | O_DIRECTORY));
        if (!held.target.folder)
            fail_errno("replace", path, errno);
        if (::fstatat(held.target.folder.get(), held.target.name.c_str(), &held.target.status, AT_SYMLINK_NOFOLLOW) !=
            0)
            fail_errno("replace", path, errno);
        held.target.kind = S_ISREG(held.target.status.st_mode) ? Target::Kind::regular : Target::Kind::through;
    } else {
        held.target = locate(path, "replace");
    }
    if (listed && (static_cast<std::uint64_t>(held.target.status.st_dev) != listed->device ||
                   static_cast<std::uint64_t>(held.target.status.st_ino) != listed->number))
        fail("replace", path, "it was replaced by another file meanwhile");
    if (held.target.kind == Target::Kind::missing)
        fail_errno("replace", path, ENOENT);
    if (held.target.kind != Target::Kind::regular)
        fail("replace", path, "it is not a regular file");
    // The name found, opened in the folder found, without following a link put there since; and the very file
    // that was found there.
    held.file.reset(
        open_at(held.target.folder.get(), held.target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!held.file)
        fail_errno("read", path, errno == ELOOP ? EAGAIN : errno);
    if (::fstat(held.file.get(), &held.status) != 0)
        fail_errno("read", path, errno);
    if (!S_ISREG(held.status.st_mode) || !same_identity(held.status, held.target.status))
        fail("replace", path, "it was replaced by another file meanwhile");
    const int flags = ::fcntl(held.file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(held.file.get(), F_SETFL, flags & ~O_NONBLOCK);
}

FileInPlace::~FileInPlace() = default;

std::uint64_t FileInPlace::size() const
{
    return static_cast<std::uint64_t>(held_->status.st_size);
}

FileOwner FileInPlace::owner() const
{
    return {static_cast<std::uint64_t>(held_->status.st_uid), static_cast<std::uint64_t>(held_->status.st_gid)};
}

std::size_t FileInPlace::read_some(std::span<unsigned char> buffer)
{
    return pfx::read_some(held_->file.get(), buffer, path_);
}

bool FileInPlace::holds(std::span<const unsigned char> bytes)
{
    unsigned char buffer[64 * 1024];
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(held_->file.get(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return static_cast<std::size_t>(at) == bytes.size();
        const auto length = static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(at) + length > bytes.size() || std::memcmp(buffer, bytes.data() + at, length) != 0)
            return false;
        at += got;
    }
}

std::filesystem::path FileInPlace::write_beside(const std::filesystem::path& suffix,
                                                std::span<const unsigned char> bytes)
{
    Held& held = *held_;
    std::filesystem::path beside = held.target.shown;
    beside += suffix;
    refuse_after_discard("write", beside);
    Target target;
    target.name = held.target.name + suffix.native();
    target.kind = Target::Kind::missing;
    target.folder.reset(open_at(held.target.folder.get(), ".", look_only | O_DIRECTORY));
    if (!target.folder)
        fail_errno("write", beside, errno);
    write_new_in(target, beside, bytes, owner());
    if (::fstatat(target.folder.get(), target.name.c_str(), &held.beside_status, AT_SYMLINK_NOFOLLOW) == 0)
        held.beside = target.name;
    return beside;
}

void FileInPlace::remove_beside() noexcept
{
    Held& held = *held_;
    struct stat now {};
    if (!held.beside.empty() &&
        ::fstatat(held.target.folder.get(), held.beside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_identity(now, held.beside_status))
        ::unlinkat(held.target.folder.get(), held.beside.c_str(), 0);
    held.beside.clear();
}

WriteWarnings FileInPlace::replace(std::span<const unsigned char> bytes)
{
    Held& held = *held_;
    const Target& target = held.target;
    refuse_after_discard("replace", path_);
    check_may_replace(target, path_, "replace");
    remove_stale_temporaries(target.folder.get());
    std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path_, "replace", [&](int fd) { return write_all(fd, bytes); }, S_IRUSR | S_IWUSR, Flush::to_disk);
    WriteWarnings warnings = keep_owner_and_mode(temporary->fd(), held.status, path_);
    struct stat made {};
    if (::fstat(temporary->fd(), &made) != 0)
        fail_errno("replace", path_, errno);

    const char* name = target.name.c_str();
    const auto displaced_is_held = [&](const std::string& where) {
        struct stat displaced {};
        return ::fstatat(target.folder.get(), where.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
               same_identity(displaced, held.status);
    };
    {
        // No discard between the exchange and its check: it would remove what the exchange displaced.
        const PlacingHeld placing;
        if (outputs_discarded.load())
            fail("replace", path_, std::string(file_layer::discarded_reason));
        const int error = temporary->exchange_with(name);
        if (error == 0) {
            if (!displaced_is_held(temporary->name())) {
                // Something else was under the name: it goes back there, and the new file is removed where it is
                // still the one made.
                const bool put_back = temporary->exchange_with(name) == 0;
                struct stat left {};
                if (!put_back ||
                    ::fstatat(target.folder.get(), temporary->name().c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !same_identity(left, made))
                    temporary->forget();
                fail("replace", path_, "it was replaced by another file meanwhile");
            }
        } else if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            // No exchange on this file system. A rename over the name is safe only where nobody else may change
            // what is under it: a folder of this user's that no one else may write in.
            struct stat folder {};
            if (::fstat(target.folder.get(), &folder) != 0)
                fail_errno("replace", path_, errno);
            if (folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                fail("replace", path_,
                     "its file system cannot exchange two files in one step, and another user may write in its "
                     "folder, who could put another file under its name meanwhile");
            if (!displaced_is_held(target.name))
                fail("replace", path_, "it was replaced by another file meanwhile");
            if (const int rename_error = temporary->put_in_place(name, true))
                fail("replace", path_, replace_refused(rename_error, target));
        } else {
            fail("replace", path_, replace_refused(error, target));
        }
    }
    // The old file, now under the temporary name, goes with it.
    temporary.reset();
    sync_folder(target.folder.get());
    if (held.status.st_nlink > 1)
        warnings.push_back(file_layer::other_links_warning(path_, held.status.st_nlink));
    return warnings;
}

bool same_file(const std::filesystem::path& first, const std::filesystem::path& second)
{
    struct stat first_status {};
    struct stat second_status {};
    return !first.empty() && !second.empty() && ::stat(first.c_str(), &first_status) == 0 &&
           ::stat(second.c_str(), &second_status) == 0 && same_identity(first_status, second_status);
}

std::string path_text(const std::filesystem::path& path)
{
    return path.native();
}

std::string file_name_text(const std::filesystem::path& path)
{
    return path.filename().native();
}

std::string system_error_text(int code)
{
    return std::generic_category().message(code);
}

void discard_unfinished_outputs() noexcept
{
    // Only async-signal-safe calls: atomics, nanosleep, unlinkat. Sequentially consistent with the writers' checks:
    // a write either sees the discard and begins nothing, or is seen here and waited for.
    outputs_discarded.store(true);
    const timespec pause{0, 1'000'000};
    while (sets_being_placed.load() > 0)
        ::nanosleep(&pause, nullptr);
    for (PendingSlot& slot : pending_slots) {
        // A file being made under its name this moment is waited for, so that it is not missed.
        while (slot.state.load() == slot_creating)
            ::nanosleep(&pause, nullptr);
        int expected = slot_armed;
        if (slot.state.compare_exchange_strong(expected, slot_discarding)) {
            ::unlinkat(slot.folder, slot.name, 0);
            slot.state.store(slot_spent, std::memory_order_release);
        }
    }
}

}  // namespace pfx
