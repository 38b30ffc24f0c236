// The file layer on Windows: UTF-16 paths, a security descriptor of our own for owner-only files, and a
// replacement in one step that keeps a replaced file's access list where it should (ReplaceFileW) and retries
// while another program (a virus scanner, an indexer) holds a new file open for a moment.
#include "files/file_io_windows.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "files/file_io.h"
#include "files/file_io_shared.h"
#include "files/file_set.h"

namespace pfx {

using file_layer::fail;
using file_layer::Flush;

namespace {

// "An operation is not supported on a directory." (MinGW-w64's headers lack the name.)
constexpr DWORD error_directory_not_supported = 336;

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
// An open kernel object, closed when it goes. Never holds INVALID_HANDLE_VALUE: see file_handle().
using HandlePtr = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

// CreateFileW reports failure with INVALID_HANDLE_VALUE rather than null.
HandlePtr file_handle(HANDLE handle)
{
    return HandlePtr(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

std::string utf8_of(std::wstring_view text)
{
    if (text.empty())
        return {};
    // Unpaired surrogates, which file names may hold, become U+FFFD.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

[[noreturn]] void fail_code(std::string_view action, const std::filesystem::path& path, DWORD code)
{
    fail(action, path, system_error_text(static_cast<int>(code)));
}

[[noreturn]] void fail_last(std::string_view action, const std::filesystem::path& path)
{
    fail_code(action, path, ::GetLastError());
}

// The form of `path` that Win32 functions take: as it is when it fits in MAX_PATH, so that the system parses it
// as it always does (device names such as NUL included); a longer one made absolute and given the \\?\ prefix,
// which lifts that limit (a folder name of 200 characters and a file name of 255 are each allowed, and together
// they must still work).
std::wstring system_form(const std::filesystem::path& path)
{
    const std::wstring& native = path.native();
    if (native.starts_with(L"\\\\?\\") || native.starts_with(L"\\\\.\\"))
        return native;
    const DWORD size = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return native;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(native.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size || length < MAX_PATH)
        return native;
    full.resize(length);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
        return full;
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring ascii_wide(std::string_view text)
{
    return {text.begin(), text.end()};
}

DWORD attributes_of(const std::filesystem::path& path)
{
    return ::GetFileAttributesW(system_form(path).c_str());
}

bool is_folder(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

[[nodiscard]] HandlePtr open_for_reading(const std::filesystem::path& path)
{
    // Others may go on reading, writing or even renaming the file meanwhile, as with any reader on Windows.
    return file_handle(::CreateFileW(system_form(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

// Opens what `path` names to look at it, whatever it is, following links.
[[nodiscard]] HandlePtr open_to_look_at(const std::filesystem::path& path)
{
    return file_handle(::CreateFileW(system_form(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A folder cannot be opened as a file; Windows says "Access is denied", which misleads, so it is named instead.
[[noreturn]] void fail_open(std::string_view action, const std::filesystem::path& path)
{
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && is_folder(attributes_of(path)))
        fail_code(action, path, error_directory_not_supported);
    fail_code(action, path, code);
}

}  // namespace

std::size_t read_some(HANDLE file, std::span<unsigned char> buffer, const std::filesystem::path& path)
{
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), wanted, &got, nullptr)) {
        // The writer of a pipe closing its end is the end of the input.
        if (::GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        fail_last("read", path);
    }
    return got;
}

namespace {

// A security descriptor that lets the current user (the process token's user, not its default owner, which for
// an elevated administrator is the Administrators group) do anything with the file and nobody else anything: the
// user owns the file, and a protected DACL with one ACE takes nothing from the folder.
class OwnerOnlySecurity {
public:
    // Returns 0 or the error of the step that failed.
    [[nodiscard]] DWORD build()
    {
        HANDLE raw_token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token))
            return ::GetLastError();
        const HandlePtr token(raw_token);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0)
            return ::GetLastError();
        token_user_.resize(size);
        if (!::GetTokenInformation(token.get(), TokenUser, token_user_.data(), size, &size))
            return ::GetLastError();
        const PSID user = reinterpret_cast<const TOKEN_USER*>(token_user_.data())->User.Sid;

        acl_.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user) + sizeof(DWORD) - 1) /
                    sizeof(DWORD));
        const auto acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, static_cast<DWORD>(acl_.size() * sizeof(DWORD)), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return ::GetLastError();
        }
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return 0;
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> token_user_;
    std::vector<DWORD> acl_;  // DWORD-aligned, as an ACL must be
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// --- Temporary files, for discard_unfinished_outputs() ---

// The temporary files of writes in progress. The console's control handler runs on a thread of its own, where a
// lock may be taken; a set being put in place holds it throughout, so that a discard waits for the set.
struct Pending {
    HANDLE handle;  // while the writer has the file open; null once it closed it
    std::wstring name;
};
std::recursive_mutex pending_lock;
std::vector<Pending*> pending_files;
// Set for good by discard_unfinished_outputs(), under pending_lock: the program is ending, and from then on no
// write begins and no temporary file is made.
std::atomic<bool> outputs_discarded{false};

// Fails a write that would begin after a discard: the program is ending.
void refuse_after_discard(std::string_view action, const std::filesystem::path& path)
{
    if (outputs_discarded.load())
        fail(action, path, std::string(file_layer::discarded_reason));
}

class PendingEntry {
public:
    PendingEntry() = default;
    ~PendingEntry() { withdraw(); }
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;

    void arm(HANDLE handle, std::wstring name)
    {
        const std::lock_guard lock(pending_lock);
        entry_.handle = handle;
        entry_.name = std::move(name);
        if (!armed_)
            pending_files.push_back(&entry_);
        armed_ = true;
    }
    void closed()
    {
        const std::lock_guard lock(pending_lock);
        entry_.handle = nullptr;
    }
    void withdraw()
    {
        const std::lock_guard lock(pending_lock);
        if (armed_)
            std::erase(pending_files, &entry_);
        armed_ = false;
    }

private:
    Pending entry_{};
    bool armed_ = false;
};

// Removes the temporary files another run of this program left in `folder` when it was ended outright: names of
// our form that nobody holds open (a write in progress keeps its temporary file open without sharing, so it
// cannot be opened here). Anything that cannot be looked at is left as it is.
void remove_stale_temporaries(const std::filesystem::path& folder)
{
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = system_form(folder / L".pfx-*.tmp");
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !file_layer::is_temporary_name(utf8_of(found.cFileName)))
            continue;
        // Deleted when this handle closes, if it opens at all.
        const HandlePtr stale(
            file_handle(::CreateFileW(system_form(folder / found.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

// Another program may hold a new or replaced file open for a moment (a virus scanner, an indexer, a backup agent):
// a sharing violation, or an access refused for it, is tried again a few times, about 1.5 seconds in all.
template <typename Step>
[[nodiscard]] bool retrying(Step&& step)
{
    for (DWORD attempt = 1;; ++attempt) {
        if (step())
            return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION &&
             error != ERROR_UNABLE_TO_REMOVE_REPLACED) ||
            attempt == 8)
            return false;
        ::Sleep(50 * attempt);
        ::SetLastError(error);
    }
}

// The file being written, until it is put in place: created in the target's folder with a short name (so that a
// target name of the longest length the system allows still works) and, when asked, owner-only from its first
// moment; open without sharing while it is written, which tells the sweep of stale files that it is in use;
// deleted again unless it was put in place.
class TemporaryFile {
public:
    TemporaryFile(const std::filesystem::path& folder, SECURITY_ATTRIBUTES* security)
    {
        error_ = file_layer::with_fresh_name<DWORD>(ERROR_FILE_EXISTS, [&](const std::string& name) -> DWORD {
                     // Made and registered in one step under the lock, so that a discard either sees the file or
                     // comes first and nothing is made.
                     const std::lock_guard lock(pending_lock);
                     if (outputs_discarded.load())
                         return ERROR_OPERATION_ABORTED;
                     const std::wstring candidate = system_form(folder / ascii_wide(name));
                     // CREATE_NEW never takes over a file that is there; DELETE lets a discard mark it for deletion,
                     // WRITE_DAC lets an in-place replacement give it the old file's access list.
                     file_ = file_handle(::CreateFileW(candidate.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                                                       security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
                     if (!file_) {
                         const DWORD error = ::GetLastError();
                         return error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error;
                     }
                     name_ = candidate;
                     pending_.arm(file_.get(), name_);
                     return 0;
                 }).second;
    }
    ~TemporaryFile()
    {
        close();
        if (!name_.empty())
            ::DeleteFileW(name_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    HANDLE handle() const { return file_.get(); }
    [[nodiscard]] DWORD creation_error() const { return file_ ? 0 : error_; }
    const std::wstring& name() const { return name_; }

    // Flushes the file to disk; returns 0 or the error. It stays open, and so in use, until it is put in place.
    [[nodiscard]] DWORD flush() { return ::FlushFileBuffers(file_.get()) ? 0 : ::GetLastError(); }

    // Puts the finished file in place as `target` only where nothing is under that name, with a write-through
    // rename; returns 0, ERROR_ALREADY_EXISTS where something is, or another error. Afterwards nothing is left to
    // delete.
    [[nodiscard]] DWORD put_in_place_new(const std::wstring& target)
    {
        if (!close())
            return ::GetLastError();
        if (!retrying([&] { return ::MoveFileExW(name_.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) != 0; })) {
            const DWORD error = ::GetLastError();
            return error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error;
        }
        name_.clear();
        pending_.withdraw();
        return 0;
    }

    // Puts the finished file in place as `target`; returns 0 or the error. An existing target is replaced with
    // ReplaceFileW when `keep_target_security` (it keeps the target's access list and attributes), otherwise, and
    // where ReplaceFileW cannot serve, with a write-through rename. Afterwards nothing is left to delete.
    [[nodiscard]] DWORD put_in_place(const std::wstring& target, bool exists, bool keep_target_security)
    {
        if (!close())
            return ::GetLastError();
        bool placed = false;
        if (exists && keep_target_security) {
            placed = retrying([&] {
                return ::ReplaceFileW(target.c_str(), name_.c_str(), nullptr,
                                      REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                                      nullptr) != 0;
            });
            // Where it fails, the new file is still there under its own name (and the target either as it was
            // or, after ERROR_UNABLE_TO_MOVE_REPLACEMENT, already gone): a rename then serves.
        }
        if (!placed) {
            placed = retrying([&] {
                return ::MoveFileExW(name_.c_str(), target.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            });
        }
        if (!placed)
            return ::GetLastError();
        name_.clear();
        pending_.withdraw();
        return 0;
    }

private:
    bool close()
    {
        if (!file_)
            return true;
        pending_.closed();
        return ::CloseHandle(file_.release()) != 0;
    }

    HandlePtr file_;
    std::wstring name_;
    PendingEntry pending_;
    DWORD error_ = 0;
};

// --- Finding the file a path writes to ---

// Where a write to a path goes.
struct Target {
    enum class Kind { regular, missing, through };
    Kind kind = Kind::missing;
    std::filesystem::path file;                // regular, missing: the file written, links followed
    HandlePtr through;                         // through: the device or pipe, open for writing
    BY_HANDLE_FILE_INFORMATION information{};  // regular
};

// The path of the file a handle is open on, as the system resolved it (links followed).
std::optional<std::filesystem::path> final_path(HANDLE file)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0)
            return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(length);
    }
}

// Finds where a write to `path` goes. Links are followed by the system, which says which file it reached. Throws
// FileError.
[[nodiscard]] Target locate(const std::filesystem::path& path, std::string_view action)
{
    if (path.empty())
        fail_code(action, path, ERROR_PATH_NOT_FOUND);
    const DWORD attributes = attributes_of(path);
    if (is_folder(attributes))
        fail_code(action, path, error_directory_not_supported);

    Target target;
    // Something that is there and is not a file on a disk (NUL, CON, a named pipe) is written through: opened
    // without creating or truncating anything. Opening is the only way to tell: a pipe or a device need not show
    // any attributes, and the handle that says what it is must be the one written, since a pipe instance taken
    // by the first open is not there for a second one.
    if (HandlePtr existing =
            file_handle(::CreateFileW(system_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {
        if (::GetFileType(existing.get()) != FILE_TYPE_DISK) {
            target.kind = Target::Kind::through;
            target.through = std::move(existing);
            return target;
        }
    }

    target.file = path;
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return target;
    const HandlePtr file = open_to_look_at(path);
    if (!file) {
        // A link to nothing: Windows offers no way to create the file it names without reading the link.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            fail(action, path, "it is a link to a file that does not exist");
        fail_open(action, path);
    }
    if (!::GetFileInformationByHandle(file.get(), &target.information))
        fail_last(action, path);
    if ((target.information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        fail_code(action, path, error_directory_not_supported);
    // A link is replaced where it leads, so that the link stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (const std::optional<std::filesystem::path> resolved = final_path(file.get()))
            target.file = *resolved;
    }
    target.kind = Target::Kind::regular;
    return target;
}

// A file with its read-only attribute set is refused, as Windows refuses to write it.
void check_may_replace(const Target& target, const std::filesystem::path& path, std::string_view action)
{
    if ((target.information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        fail(action, path,
             system_error_text(ERROR_ACCESS_DENIED) +
                 " (the file is read-only; it is replaced only when it could be written)");
    }
}

[[nodiscard]] std::string replace_refused(DWORD error, const Target& target)
{
    // What a discard took away fails in turn (the temporary file is gone); the discard is the reason.
    if (outputs_discarded.load())
        return std::string(file_layer::discarded_reason);
    const std::string reason = system_error_text(static_cast<int>(error));
    if (target.kind != Target::Kind::regular || error != ERROR_ACCESS_DENIED)
        return reason;
    return reason + " (this user may not add or replace files in its folder, which replacing it in one step needs)";
}

std::filesystem::path folder_of(const std::filesystem::path& file)
{
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(L".");
}

std::uintmax_t link_count(const Target& target)
{
    return target.information.nNumberOfLinks;
}

// Gives the file open as `file` the access list `dacl` of `descriptor`, protected from inheritance where it is
// there; returns 0 or the error.
[[nodiscard]] DWORD give_access_list(HANDLE file, PSECURITY_DESCRIPTOR descriptor, PACL dacl)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                                : UNPROTECTED_DACL_SECURITY_INFORMATION;
    return ::SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, dacl,
                             nullptr);
}

// Makes the new contents of `target` complete beside it: written by `fill` (which returns 0 or an error) into a
// temporary file created with `security` (the folder's inheritance when null), flushed as `flush` says.
template <typename Fill>
std::unique_ptr<TemporaryFile> prepare(const Target& target, const std::filesystem::path& path, std::string_view action,
                                       Fill&& fill, SECURITY_ATTRIBUTES* security, Flush flush)
{
    auto temporary = std::make_unique<TemporaryFile>(folder_of(target.file), security);
    if (const DWORD error = temporary->creation_error())
        fail(action, path, replace_refused(error, target));
    if (const DWORD error = fill(temporary->handle()))
        fail_code(action, path, error);
    if (flush == Flush::to_disk) {
        if (const DWORD error = temporary->flush())
            fail_code(action, path, error);
    }
    return temporary;
}

void write_through(const Target& target, const std::filesystem::path& path, std::span<const unsigned char> bytes)
{
    if (const DWORD error = write_all(target.through.get(), bytes))
        fail_code("write", path, error);
}

}  // namespace

DWORD write_all(HANDLE file, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return ::GetLastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        bytes = bytes.subspan(written);
    }
    return 0;
}

bool path_exists(const std::filesystem::path& path)
{
    if (path.empty())
        return false;
    if (attributes_of(path) != INVALID_FILE_ATTRIBUTES)
        return true;
    // A file that is there but held open without sharing (a page file, say) cannot even be looked at.
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path, std::size_t limit, InputKind kind)
{
    const HandlePtr file = open_for_reading(path);
    if (!file)
        fail_open("open", path);
    const bool regular = ::GetFileType(file.get()) == FILE_TYPE_DISK;
    if (kind == InputKind::regular_only && !regular)
        fail("read", path, "it is not a regular file");
    std::size_t expected = 64 * 1024;
    if (regular) {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(file.get(), &size))
            fail_last("read", path);
        if (static_cast<std::uint64_t>(size.QuadPart) > limit)
            fail("read", path, file_layer::too_large(limit));
        expected = static_cast<std::size_t>(size.QuadPart);
    }
    return file_layer::read_whole(expected, limit, path,
                                  [&](std::span<unsigned char> buffer) { return read_some(file.get(), buffer, path); });
}

std::size_t read_file_start(const std::filesystem::path& path, std::span<unsigned char> buffer)
{
    const HandlePtr file = open_for_reading(path);
    if (!file)
        fail_open("open", path);
    return file_layer::read_up_to(buffer,
                                  [&](std::span<unsigned char> part) { return read_some(file.get(), part, path); });
}

WriteWarnings write_output_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                FileAccess access)
{
    refuse_after_discard("write", path);
    const Target target = locate(path, "write");
    if (target.kind == Target::Kind::through) {
        write_through(target, path, bytes);
        return {};
    }
    const bool replacing = target.kind == Target::Kind::regular;
    if (replacing)
        check_may_replace(target, path, "write");
    remove_stale_temporaries(folder_of(target.file));
    OwnerOnlySecurity owner_only;
    if (access == FileAccess::owner_only) {
        if (const DWORD error = owner_only.build())
            fail_code("protect", path, error);
    }
    const std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path, "write", [&](HANDLE file) { return write_all(file, bytes); },
        access == FileAccess::owner_only ? owner_only.attributes() : nullptr,
        replacing ? Flush::to_disk : Flush::by_the_system);
    // A key file keeps its own access list, whatever the one it replaces allowed; other files keep the replaced
    // file's, as a file saved over another does. After a discard nothing more is put in place.
    refuse_after_discard("write", path);
    if (const DWORD error = temporary->put_in_place(system_form(target.file), replacing, access == FileAccess::usual))
        fail("write", path, replace_refused(error, target));
    WriteWarnings warnings;
    if (replacing && link_count(target) > 1)
        warnings.push_back(file_layer::other_links_warning(path, link_count(target)));
    return warnings;
}

namespace {

// Holds the lock a discard on the console's control thread takes, so that it waits until the set is in place.
class PlacingHeld final : public file_layer::SetBeingPlaced {
public:
    PlacingHeld() : lock_(pending_lock) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

class WindowsSet;

// One file of a set on Windows: its target, its temporary file, and while the set is placed a second name (a hard
// link) of the file it replaces.
class WindowsSetMember final : public file_layer::SetMember {
public:
    WindowsSetMember(WindowsSet& set, const OutputFile& file, Target target)
        : set_(set), path_(file.path), target_(std::move(target))
    {}
    ~WindowsSetMember() override { drop_old(); }

    Kind kind() const override
    {
        switch (target_.kind) {
        case Target::Kind::regular: return Kind::replaced;
        case Target::Kind::missing: return Kind::created;
        default: return Kind::through;
        }
    }
    std::uintmax_t links() const override { return link_count(target_); }
    std::optional<file_layer::FolderIdentity> folder() const override
    {
        const HandlePtr folder = open_to_look_at(folder_of(target_.file));
        BY_HANDLE_FILE_INFORMATION information{};
        if (!folder || !::GetFileInformationByHandle(folder.get(), &information))
            return std::nullopt;
        return file_layer::FolderIdentity{information.dwVolumeSerialNumber,
                                          (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                                              information.nFileIndexLow};
    }
    void sweep_folder() override { remove_stale_temporaries(folder_of(target_.file)); }
    void prepare(std::span<const unsigned char> bytes, FileAccess access) override;
    void write_through(std::span<const unsigned char> bytes) override { ::pfx::write_through(target_, path_, bytes); }
    void keep_old() override
    {
        const std::filesystem::path folder = folder_of(target_.file);
        const std::wstring target = system_form(target_.file);
        const std::string name =
            file_layer::with_fresh_name<DWORD>(ERROR_ALREADY_EXISTS, [&](const std::string& candidate) -> DWORD {
                const std::wstring old = system_form(folder / ascii_wide(candidate));
                return ::CreateHardLinkW(old.c_str(), target.c_str(), nullptr) ? 0 : ::GetLastError();
            }).first;
        if (!name.empty())
            old_name_ = system_form(folder / ascii_wide(name));
    }
    std::optional<std::string> put_in_place() override
    {
        // A key file keeps its own access list, whatever the one it replaces allowed; other files keep the replaced
        // file's, as a file saved over another does.
        if (const DWORD error = temporary_->put_in_place(system_form(target_.file), kind() == Kind::replaced,
                                                         access_ == FileAccess::usual))
            return replace_refused(error, target_);
        return std::nullopt;
    }
    bool undo() override
    {
        const std::wstring target = system_form(target_.file);
        if (target_.kind != Target::Kind::regular)
            return ::DeleteFileW(target.c_str()) != 0;
        if (old_name_.empty() ||
            !::MoveFileExW(old_name_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return false;
        old_name_.clear();
        return true;
    }
    void drop_old() noexcept override
    {
        if (!old_name_.empty())
            ::DeleteFileW(old_name_.c_str());
        old_name_.clear();
    }
    // Every rename was written through already.
    void settle() noexcept override {}

private:
    WindowsSet& set_;
    std::filesystem::path path_;
    Target target_;
    std::unique_ptr<TemporaryFile> temporary_;
    FileAccess access_ = FileAccess::usual;
    std::wstring old_name_;
};

class WindowsSet final : public file_layer::SetSystem {
public:
    std::unique_ptr<file_layer::SetMember> locate(const OutputFile& file) override
    {
        refuse_after_discard("write", file.path);
        Target target = ::pfx::locate(file.path, "write");
        if (target.kind == Target::Kind::regular)
            check_may_replace(target, file.path, "write");
        return std::make_unique<WindowsSetMember>(*this, file, std::move(target));
    }
    std::unique_ptr<file_layer::SetBeingPlaced> begin_placing() override { return std::make_unique<PlacingHeld>(); }
    bool discarded() const override { return outputs_discarded.load(); }
    file_layer::Removal remove_obsolete(const std::filesystem::path& path) override
    {
        // A device or a pipe never goes.
        const DWORD attributes = attributes_of(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || is_folder(attributes))
            return {};
        const HandlePtr what = file_handle(
            ::CreateFileW(system_form(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (what && ::GetFileType(what.get()) != FILE_TYPE_DISK)
            return {};
        if (::DeleteFileW(system_form(path).c_str()))
            return {file_layer::Removal::Result::removed, {}};
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return {};
        return {file_layer::Removal::Result::failed, system_error_text(static_cast<int>(error))};
    }

    // The owner-only security descriptor, built once for the set's key files. Throws FileError naming `path`.
    SECURITY_ATTRIBUTES* owner_only(const std::filesystem::path& path)
    {
        if (!owner_only_built_) {
            if (const DWORD error = owner_only_.build())
                fail_code("protect", path, error);
            owner_only_built_ = true;
        }
        return owner_only_.attributes();
    }

private:
    OwnerOnlySecurity owner_only_;
    bool owner_only_built_ = false;
};

void WindowsSetMember::prepare(std::span<const unsigned char> bytes, FileAccess access)
{
    access_ = access;
    SECURITY_ATTRIBUTES* security = access == FileAccess::owner_only ? set_.owner_only(path_) : nullptr;
    temporary_ = ::pfx::prepare(
        target_, path_, "write", [&](HANDLE handle) { return write_all(handle, bytes); }, security, Flush::to_disk);
}

}  // namespace

FileSetOutcome write_file_set(std::span<const OutputFile> files, std::span<const std::filesystem::path> obsolete)
{
    WindowsSet system;
    return file_layer::write_set(system, files, obsolete);
}

void write_new_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                    const std::optional<FileOwner>&)
{
    refuse_after_discard("write", path);
    // GetFileAttributesW looks at a link itself, not where it leads: a link there, dangling or not, is refused.
    if (path_exists(path))
        fail("write", path, std::string(file_layer::name_taken_reason));
    Target target;
    target.file = path;
    remove_stale_temporaries(folder_of(target.file));
    OwnerOnlySecurity owner_only;
    if (const DWORD error = owner_only.build())
        fail_code("protect", path, error);
    const std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path, "write", [&](HANDLE file) { return write_all(file, bytes); }, owner_only.attributes(),
        Flush::to_disk);
    refuse_after_discard("write", path);
    if (const DWORD error = temporary->put_in_place_new(system_form(target.file)))
        fail("write", path,
             error == ERROR_ALREADY_EXISTS ? std::string(file_layer::name_taken_reason)
                                           : replace_refused(error, target));
}

namespace {

// Renames the file open as `file` (with DELETE access) to `to`, never over anything; returns 0 or the error.
[[nodiscard]] DWORD rename_by_handle(HANDLE file, const std::wstring& to)
{
    const std::size_t name_bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    information->ReplaceIfExists = FALSE;
    information->RootDirectory = nullptr;
    information->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy_n(reinterpret_cast<const unsigned char*>(to.data()), name_bytes,
                reinterpret_cast<unsigned char*>(information->FileName));
    return ::SetFileInformationByHandle(file, FileRenameInfo, information, static_cast<DWORD>(buffer.size()))
               ? 0
               : ::GetLastError();
}

}  // namespace

struct FileInPlace::Held {
    // Open for reading, and for renaming and deleting it by this handle; shared for reading alone, so that while it
    // is held nobody else can write, rename or delete the file, and so its name goes on naming it.
    HandlePtr file;
    std::filesystem::path reached;  // the file as the system reached it, links followed
    std::filesystem::path shown;    // the path given, or where its link led
    BY_HANDLE_FILE_INFORMATION information{};
    std::filesystem::path beside;  // what write_beside made
};

FileInPlace::FileInPlace(const std::filesystem::path& path, const std::optional<Listed>& listed)
    : path_(path), held_(std::make_unique<Held>())
{
    Held& held = *held_;
    if (path.empty())
        fail_code("replace", path, ERROR_PATH_NOT_FOUND);
    // A listed name is opened as it is: a link put there since is the link itself, not the file listed.
    const DWORD no_link = listed && !listed->through_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    held.file = file_handle(::CreateFileW(system_form(path).c_str(), GENERIC_READ | DELETE | READ_CONTROL,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | no_link, nullptr));
    if (!held.file)
        fail_open("replace", path);
    if (::GetFileType(held.file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(held.file.get(), &held.information) ||
        (held.information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        fail("replace", path, "it is not a regular file");
    if (listed && (held.information.dwVolumeSerialNumber != listed->device ||
                   ((static_cast<std::uint64_t>(held.information.nFileIndexHigh) << 32) |
                    held.information.nFileIndexLow) != listed->number))
        fail("replace", path, "it was replaced by another file meanwhile");
    held.reached = path;
    held.shown = path;
    if (const DWORD attributes = attributes_of(path);
        attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (const std::optional<std::filesystem::path> resolved = final_path(held.file.get()))
            held.reached = held.shown = *resolved;
    }
}

FileInPlace::~FileInPlace() = default;

std::uint64_t FileInPlace::size() const
{
    return (static_cast<std::uint64_t>(held_->information.nFileSizeHigh) << 32) | held_->information.nFileSizeLow;
}

FileOwner FileInPlace::owner() const
{
    return {};
}

std::size_t FileInPlace::read_some(std::span<unsigned char> buffer)
{
    return pfx::read_some(held_->file.get(), buffer, path_);
}

bool FileInPlace::holds(std::span<const unsigned char> bytes)
{
    LARGE_INTEGER start{};
    if (!held_->file || !::SetFilePointerEx(held_->file.get(), start, nullptr, FILE_BEGIN))
        return false;
    std::vector<unsigned char> buffer(64 * 1024);
    std::size_t at = 0;
    try {
        for (;;) {
            const std::size_t got = read_some(buffer);
            if (got == 0)
                return at == bytes.size();
            if (at + got > bytes.size() ||
                !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at)))
                return false;
            at += got;
        }
    } catch (const FileError&) {
        return false;
    }
}

std::filesystem::path FileInPlace::write_beside(const std::filesystem::path& suffix,
                                                std::span<const unsigned char> bytes)
{
    Held& held = *held_;
    std::filesystem::path beside = held.reached;
    beside += suffix;
    std::filesystem::path shown = held.shown;
    shown += suffix;
    write_new_file(beside, bytes);
    held.beside = beside;
    return shown;
}

void FileInPlace::remove_beside() noexcept
{
    if (!held_->beside.empty())
        ::DeleteFileW(system_form(held_->beside).c_str());
    held_->beside.clear();
}

WriteWarnings FileInPlace::replace(std::span<const unsigned char> bytes)
{
    Held& held = *held_;
    refuse_after_discard("replace", path_);
    Target target;
    target.kind = Target::Kind::regular;
    target.file = held.reached;
    target.information = held.information;
    check_may_replace(target, path_, "replace");
    OwnerOnlySecurity owner_only;
    if (const DWORD error = owner_only.build())
        fail_code("protect", path_, error);
    remove_stale_temporaries(folder_of(held.reached));
    const std::unique_ptr<TemporaryFile> temporary = prepare(
        target, path_, "replace", [&](HANDLE file) { return write_all(file, bytes); }, owner_only.attributes(),
        Flush::to_disk);
    // The old file's access list and attributes, taken from the file held, go to the new one before it has the
    // name: it is never readable by anyone the old file kept out.
    PSECURITY_DESCRIPTOR raw = nullptr;
    PACL dacl = nullptr;
    if (const DWORD error = ::GetSecurityInfo(held.file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                              nullptr, &dacl, nullptr, &raw))
        fail_code("protect", path_, error);
    const LocalPtr descriptor(raw);
    if (const DWORD error = give_access_list(temporary->handle(), raw, dacl))
        fail_code("protect", path_, error);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes =
        held.information.dwFileAttributes &
        (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (basic.FileAttributes != 0)
        ::SetFileInformationByHandle(temporary->handle(), FileBasicInfo, &basic, sizeof basic);

    // The file held steps aside by its own handle, the new one takes the free name, and only then is the old one
    // deleted, through its handle. Should the program end in between, the old file is left under the name aside,
    // which no sweep of temporary files removes.
    std::string aside_name = file_layer::temporary_name();
    aside_name.replace(aside_name.size() - 4, 4, ".old");
    const std::wstring aside = system_form(folder_of(held.reached) / ascii_wide(aside_name));
    const std::wstring name = system_form(held.reached);
    refuse_after_discard("replace", path_);
    if (const DWORD error = rename_by_handle(held.file.get(), aside))
        fail("replace", path_, replace_refused(error, target));
    if (const DWORD error = temporary->put_in_place_new(name)) {
        std::string reason = error == ERROR_ALREADY_EXISTS ? std::string("it was replaced by another file meanwhile")
                                                           : replace_refused(error, target);
        // Where the file cannot go back under its name, it is still whole aside, and the user is told where.
        if (rename_by_handle(held.file.get(), name) != 0)
            reason += "; the file could not be put back under its name and is left as \"" +
                      path_text(folder_of(held.reached) / ascii_wide(aside_name)) + "\"";
        fail("replace", path_, reason);
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(held.file.get(), FileDispositionInfo, &disposition, sizeof disposition);
    held.file.reset();
    WriteWarnings warnings;
    if (link_count(target) > 1)
        warnings.push_back(file_layer::other_links_warning(path_, link_count(target)));
    return warnings;
}

bool same_file(const std::filesystem::path& first, const std::filesystem::path& second)
{
    if (first.empty() || second.empty())
        return false;
    const HandlePtr first_file = open_to_look_at(first);
    const HandlePtr second_file = open_to_look_at(second);
    BY_HANDLE_FILE_INFORMATION first_information{};
    BY_HANDLE_FILE_INFORMATION second_information{};
    return first_file && second_file && ::GetFileInformationByHandle(first_file.get(), &first_information) &&
           ::GetFileInformationByHandle(second_file.get(), &second_information) &&
           first_information.dwVolumeSerialNumber == second_information.dwVolumeSerialNumber &&
           first_information.nFileIndexHigh == second_information.nFileIndexHigh &&
           first_information.nFileIndexLow == second_information.nFileIndexLow;
}

std::string path_text(const std::filesystem::path& path)
{
    return utf8_of(path.native());
}

std::string file_name_text(const std::filesystem::path& path)
{
    return utf8_of(path.filename().native());
}

std::string system_error_text(int code)
{
    wchar_t buffer[512];
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                         0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view text(buffer, length);
    // Windows ends its messages with a full stop and a line break; the messages they go into are sentences of
    // their own.
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.remove_suffix(1);
    if (text.empty())
        return "system error " + std::to_string(static_cast<unsigned long>(code));
    return utf8_of(text);
}

void discard_unfinished_outputs() noexcept
{
    const std::lock_guard lock(pending_lock);
    outputs_discarded = true;
    for (Pending* pending : pending_files) {
        if (pending->handle != nullptr) {
            // Open on the writer's thread: marked, and gone when the handle closes (at the latest as the program
            // ends).
            FILE_DISPOSITION_INFO disposition{TRUE};
            ::SetFileInformationByHandle(pending->handle, FileDispositionInfo, &disposition, sizeof disposition);
        } else {
            ::DeleteFileW(pending->name.c_str());
        }
    }
}

}  // namespace pfx
