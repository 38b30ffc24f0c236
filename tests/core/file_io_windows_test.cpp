// The file layer's Windows side: who may open a written file, devices and pipes, files held open by another
// program, and UTF-16 names in messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <random>
#include <thread>

#include "files/file_io.h"
#include "fixtures.h"

namespace pfx {
namespace {

using testing::HasSubstr;

void write(const std::filesystem::path& path, std::string_view text, FileAccess access = FileAccess::owner_only)
{
    static_cast<void>(write_output_file(path, test::as_bytes(text), access));
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using HandlePtr = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreer>;

std::string sid_text(PSID sid)
{
    wchar_t* raw = nullptr;
    if (!::ConvertSidToStringSidW(sid, &raw))
        return "?";
    const LocalPtr<wchar_t> text(raw);
    return path_text(std::filesystem::path(text.get()));
}

std::string current_user()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return "?";
    const HandlePtr token(raw);
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), static_cast<DWORD>(user.size()), &size))
        return "?";
    return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

struct Ace {
    BYTE type;
    ACCESS_MASK mask;
    std::string sid;
    bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& ace, std::ostream* os)
{
    *os << "{type " << int(ace.type) << ", mask 0x" << std::hex << ace.mask << std::dec << ", " << ace.sid << "}";
}

// Wine keeps no security descriptor for a file: it reports one made up from the Unix mode bits (SYSTEM, the
// owner, perhaps Everyone), never protected. What a DACL test shows, it shows on Windows only.
bool wine_keeps_no_security_descriptors()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A file's owner and DACL as the system reports them.
struct Security {
    std::string owner;
    bool dacl_protected = false;
    std::vector<Ace> aces;
};

Security security_of(const std::filesystem::path& path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD error =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &raw);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << path_text(path);
    if (error != ERROR_SUCCESS)
        return {};
    const LocalPtr<void> descriptor(raw);
    Security security;
    security.owner = sid_text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor.get(), &control, &revision);
    security.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* raw_ace = nullptr;
        if (!::GetAce(dacl, index, &raw_ace))
            continue;
        const auto* header = static_cast<ACE_HEADER*>(raw_ace);
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw_ace);  // the same layout for denied ACEs
        security.aces.push_back({header->AceType, allowed->Mask, sid_text(const_cast<DWORD*>(&allowed->SidStart))});
    }
    return security;
}

// Gives the file at `path` a DACL of its own that lets everyone do anything.
void open_to_everyone(const std::filesystem::path& path)
{
    wchar_t everyone[] = L"S-1-1-0";
    PSID raw_sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(everyone, &raw_sid));
    const LocalPtr<void> sid(raw_sid);
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid.get());
    PACL raw_acl = nullptr;
    ASSERT_EQ(::SetEntriesInAclW(1, &access, nullptr, &raw_acl), static_cast<DWORD>(ERROR_SUCCESS));
    const LocalPtr<ACL> acl(raw_acl);
    std::wstring name = path.native();
    ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      acl.get(), nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(security_of(path).aces.size(), 1u);
    ASSERT_EQ(security_of(path).aces[0].sid, "S-1-1-0");
}

struct ReplaceCase {
    const char* name;
    bool existing_open_to_everyone;
};

void PrintTo(const ReplaceCase& replace_case, std::ostream* os)
{
    *os << replace_case.name;
}

class OwnerOnly : public testing::TestWithParam<ReplaceCase> {};

// A key file is the current user's alone: they own it, and its DACL is protected (nothing inherited from the
// folder) and holds one ACE, full control for them; also when it replaces a file that everyone could open.
TEST_P(OwnerOnly, ProtectedDaclWithTheUserAlone)
{
    if (wine_keeps_no_security_descriptors())
        GTEST_SKIP() << "Wine keeps no security descriptors for files";
    const std::filesystem::path path = test::temporary_directory() / "key.pem";
    if (GetParam().existing_open_to_everyone) {
        test::write_bytes(path, "old");
        open_to_everyone(path);
    }
    write(path, "new", FileAccess::owner_only);
    EXPECT_EQ(test::read_bytes(path), "new");
    const Security security = security_of(path);
    const std::string user = current_user();
    EXPECT_EQ(security.owner, user);
    EXPECT_TRUE(security.dacl_protected);
    EXPECT_THAT(security.aces, testing::ElementsAre(Ace{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, user}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, OwnerOnly,
                         testing::Values(ReplaceCase{"new_file", false}, ReplaceCase{"over_a_file_open_to_everyone", true}),
                         [](const testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });
// clang-format on

// A file written with usual access takes what its folder hands down, like any file the user saves.
TEST(WriteOutputFile, UsualAccessInheritsFromTheFolder)
{
    if (wine_keeps_no_security_descriptors())
        GTEST_SKIP() << "Wine keeps no security descriptors for files";
    const std::filesystem::path path = test::temporary_directory() / "bundle.pfx";
    write(path, "bytes", FileAccess::usual);
    EXPECT_FALSE(security_of(path).dacl_protected);
}

// NUL is a device: written through, nothing is created in the current folder.
TEST(WriteOutputFile, WritesThroughNul)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    for (const wchar_t* name : {L"NUL", L"\\\\.\\NUL"})
        EXPECT_NO_THROW(write(name, "-----BEGIN PRIVATE KEY-----\n")) << path_text(name);
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A named pipe with a single instance is written through: probing what the target is must not take the one
// instance that the write needs.
TEST(WriteOutputFile, WritesThroughANamedPipe)
{
    const std::wstring name = L"\\\\.\\pipe\\pfx-test-" + std::to_wstring(std::random_device{}());
    const HandlePtr server(
        ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr));
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    std::string received;
    std::thread reader([&] {
        // The writer may have come, written and gone before this thread got here; what it wrote is still there.
        if (!::ConnectNamedPipe(server.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED &&
            ::GetLastError() != ERROR_NO_DATA) {
            return;
        }
        char buffer[256];
        DWORD got = 0;
        while (::ReadFile(server.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            received.append(buffer, got);
    });
    EXPECT_NO_THROW(write(name, "-----BEGIN PRIVATE KEY-----\n"));
    reader.join();
    EXPECT_EQ(received, "-----BEGIN PRIVATE KEY-----\n");
}

// Another program holding the target open without delete sharing (an editor, a viewer) makes the replacement
// fail: the file keeps its contents, the temporary file goes, and the message names the file.
TEST(WriteOutputFile, TargetHeldOpenByAnotherProgramIsLeftAsItWas)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / L"clé-€.pem";
    test::write_bytes(path, "old contents");
    {
        const HandlePtr held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
        EXPECT_THAT([&] { write(path, "new contents"); },
                    testing::ThrowsMessage<FileError>(HasSubstr("\"" + path_text(path) + "\": ")));
    }
    EXPECT_EQ(test::read_bytes(path), "old contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// A file saved over another keeps the access list the other had (ReplaceFileW), as saving in any program does;
// a key file does not (see OwnerOnly above).
TEST(WriteOutputFile, UsualAccessKeepsAReplacedFilesAccessList)
{
    if (wine_keeps_no_security_descriptors())
        GTEST_SKIP() << "Wine keeps no security descriptors for files";
    const std::filesystem::path path = test::temporary_directory() / "cert.pem";
    test::write_bytes(path, "old");
    open_to_everyone(path);
    write(path, "new", FileAccess::usual);
    EXPECT_EQ(test::read_bytes(path), "new");
    ASSERT_EQ(security_of(path).aces.size(), 1u);
    EXPECT_EQ(security_of(path).aces[0].sid, "S-1-1-0");
}

// The in-place replacement keeps the file's access list; its backup is the user's alone.
TEST(InPlaceReplacement, KeepsTheAccessListAndTheBackupIsOwnerOnly)
{
    if (wine_keeps_no_security_descriptors())
        GTEST_SKIP() << "Wine keeps no security descriptors for files";
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "bundle.pfx";
    test::write_bytes(path, "old");
    open_to_everyone(path);
    FileInPlace held(path);
    EXPECT_EQ(held.write_beside(".bak", test::as_bytes("old")), folder / "bundle.pfx.bak");
    static_cast<void>(held.replace(test::as_bytes("new")));
    EXPECT_EQ(test::read_bytes(path), "new");
    ASSERT_EQ(security_of(path).aces.size(), 1u);
    EXPECT_EQ(security_of(path).aces[0].sid, "S-1-1-0");
    const std::string user = current_user();
    EXPECT_THAT(security_of(folder / "bundle.pfx.bak").aces,
                testing::ElementsAre(Ace{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, user}));
}

// While the file is held for its replacement, nobody can rename, delete or write it, so its name goes on naming
// the file that was read; the replacement then leaves the new contents under the name and nothing beside them.
TEST(InPlaceReplacement, TheFileHeldCannotBeMovedAsideMeanwhile)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "bundle.pfx";
    test::write_bytes(path, "old");
    FileInPlace held(path);
    EXPECT_FALSE(::MoveFileExW(path.c_str(), (folder / "aside.pfx").c_str(), 0));
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    const HANDLE writer =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE)
        ::CloseHandle(writer);
    EXPECT_TRUE(held.holds(test::as_bytes("old")));
    static_cast<void>(held.replace(test::as_bytes("new")));
    EXPECT_EQ(test::read_bytes(path), "new");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, testing::ElementsAre("bundle.pfx"));
}

// A file with its read-only attribute set is refused, as Windows refuses to write it, and kept as it was.
TEST(WriteOutputFile, ReadOnlyFileIsRefused)
{
    const std::filesystem::path path = test::temporary_directory() / "key.pem";
    test::write_bytes(path, "old");
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_THAT([&] { write(path, "new"); },
                testing::ThrowsMessage<FileError>(HasSubstr("(the file is read-only; it is replaced only when it could "
                                                            "be written)")));
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(test::read_bytes(path), "old");
}

// Temporary files a killed run left are removed by the next write into the folder; one held open (a write in
// progress holds its own open without sharing) is kept, and so is any other name.
TEST(WriteOutputFile, RemovesStaleTemporaryFilesOfOursAlone)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / ".pfx-0123456789abcdef.tmp", "stale key");
    test::write_bytes(folder / ".pfx-fedcba9876543210.tmp", "in use");
    test::write_bytes(folder / ".pfx-0123.tmp", "another name");
    {
        const HandlePtr in_use(::CreateFileW((folder / ".pfx-fedcba9876543210.tmp").c_str(), GENERIC_READ, 0, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(in_use.get(), INVALID_HANDLE_VALUE);
        write(folder / "out.pem", "new");
    }
    EXPECT_FALSE(path_exists(folder / ".pfx-0123456789abcdef.tmp"));
    EXPECT_EQ(test::read_bytes(folder / ".pfx-fedcba9876543210.tmp"), "in use");
    EXPECT_EQ(test::read_bytes(folder / ".pfx-0123.tmp"), "another name");
}

// Names are UTF-16 on Windows and UTF-8 in messages; a name with an unpaired surrogate, which Windows allows,
// still gives text. System messages come without Windows's trailing full stop and line break.
TEST(Messages, NamesAndSystemErrorsAsUtf8)
{
    EXPECT_EQ(path_text(std::filesystem::path(L"C:\\keys\\clé-€.pem")),
              reinterpret_cast<const char*>(u8"C:\\keys\\clé-€.pem"));
    EXPECT_EQ(file_name_text(std::filesystem::path(L"C:\\keys\\\xD800x.pem")), "\xEF\xBF\xBDx.pem");

    const std::string not_found = system_error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(not_found.empty());
    EXPECT_THAT(not_found, testing::Not(testing::AnyOf(testing::EndsWith("."), HasSubstr("\r"), HasSubstr("\n"))));
    EXPECT_THAT(
        [] { static_cast<void>(read_file(test::temporary_directory() / L"missing-€.pfx")); },
        testing::ThrowsMessage<FileError>(HasSubstr(reinterpret_cast<const char*>(u8"missing-€.pfx\": ") + not_found)));
}

}  // namespace
}  // namespace pfx
