// Running a program on Windows: CreateProcessW with a command line quoted for the way programs split it, and
// the three standard streams on pipes, each served by a thread of its own so that none fills up and stalls.
#include "child_process.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <thread>

namespace pfx::test {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using HandlePtr = std::unique_ptr<void, HandleCloser>;

struct EnvironmentStringsFree {
    void operator()(wchar_t* block) const noexcept { ::FreeEnvironmentStringsW(block); }
};

std::wstring wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
    return text;
}

// Appends `argument` so that the C runtime's parser (and CommandLineToArgvW) gives it back as it is: quoted when
// it is empty or holds a blank or a quote; inside quotes, a quote is escaped with a backslash, and backslashes
// are doubled where they come before a quote (an escaped one or the closing one), and only there.
void append_quoted(std::wstring& command_line, const std::wstring& argument)
{
    if (!command_line.empty())
        command_line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += argument;
        return;
    }
    command_line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        if (character == L'"')
            command_line.append(backslashes * 2 + 1, L'\\');
        else
            command_line.append(backslashes, L'\\');
        backslashes = 0;
        command_line += character;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}

bool same_name(std::wstring_view entry, std::wstring_view name)
{
    // Names of environment variables are compared without regard to case on Windows.
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `changes` made, as the block CreateProcessW takes: sorted without regard to
// case, each entry ended by a null, the block by one more.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::vector<std::wstring> names;
    for (const auto& [name, value] : changes)
        names.push_back(wide(name));
    std::vector<std::wstring> entries;
    const std::unique_ptr<wchar_t, EnvironmentStringsFree> current(::GetEnvironmentStringsW());
    for (const wchar_t* entry = current.get(); entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        if (std::none_of(names.begin(), names.end(), [&](const std::wstring& name) { return same_name(text, name); }))
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        entries.push_back(wide(name) + L"=" + wide(value));
    std::sort(entries.begin(), entries.end(), [](const std::wstring& left, const std::wstring& right) {
        return ::CompareStringOrdinal(left.c_str(), -1, right.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& entry : entries)
        block.append(entry).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// A pipe whose one end goes to the child (inheritable) and whose other end stays here (not inheritable).
struct Pipe {
    HandlePtr child_end;
    HandlePtr our_end;

    static Pipe make(bool child_reads)
    {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inheritable, 0))
            return {};
        Pipe pipe;
        pipe.child_end.reset(child_reads ? read_end : write_end);
        pipe.our_end.reset(child_reads ? write_end : read_end);
        ::SetHandleInformation(pipe.our_end.get(), HANDLE_FLAG_INHERIT, 0);
        return pipe;
    }
    explicit operator bool() const { return child_end && our_end; }
};

void read_all(HANDLE from, std::string& into)
{
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
        into.append(buffer, got);
}

void write_all(HANDLE to, const std::string& bytes)
{
    std::string_view rest(bytes);
    while (!rest.empty()) {
        DWORD written = 0;
        // A child that ends without reading everything closes the pipe; the rest is dropped.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 65536));
        if (!::WriteFile(to, rest.data(), chunk, &written, nullptr) || written == 0)
            return;
        rest.remove_prefix(written);
    }
}

bool is_file(const std::filesystem::path& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The first file named `name` in the folders of PATH; without an extension, with one of PATHEXT's as well.
std::filesystem::path find_in_path(const std::wstring& name)
{
    const std::filesystem::path wanted(name);
    std::vector<std::wstring> extensions{L""};
    if (!wanted.has_extension()) {
        wchar_t pathext[1024];
        const DWORD length = ::GetEnvironmentVariableW(L"PATHEXT", pathext, static_cast<DWORD>(std::size(pathext)));
        std::wstring_view list = length > 0 && length < std::size(pathext) ? std::wstring_view(pathext, length)
                                                                           : std::wstring_view(L".COM;.EXE;.BAT;.CMD");
        while (!list.empty()) {
            const std::size_t end = list.find(L';');
            if (end != 0)
                extensions.emplace_back(list.substr(0, end));
            list = end == std::wstring_view::npos ? std::wstring_view() : list.substr(end + 1);
        }
    }
    const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    path.resize(size > 0 ? ::GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
    std::wstring_view folders(path);
    while (!folders.empty()) {
        const std::size_t end = folders.find(L';');
        std::wstring_view folder = folders.substr(0, end);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        folders = end == std::wstring_view::npos ? std::wstring_view() : folders.substr(end + 1);
        if (folder.empty())
            continue;
        for (const std::wstring& extension : extensions) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / (wanted.native() + extension);
            if (is_file(candidate))
                return candidate;
        }
    }
    return {};
}

// The file `program` names: a bare name is looked up in PATH, and a name without extension may leave out .exe.
std::filesystem::path program_file(const std::filesystem::path& program)
{
    if (!program.has_parent_path()) {
        const std::filesystem::path found = find_in_path(program.native());
        if (!found.empty())
            return found;
    }
    if (!program.has_extension() && !is_file(program))
        return std::filesystem::path(program).concat(L".exe");
    return program;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::filesystem::path>& arguments,
                          const std::string& input, const std::vector<std::pair<std::string, std::string>>& environment)
{
    const std::filesystem::path file = program_file(program);
    std::wstring command_line;
    append_quoted(command_line, file.native());
    for (const std::filesystem::path& argument : arguments)
        append_quoted(command_line, argument.native());
    std::wstring block;
    if (!environment.empty())
        block = environment_block(environment);

    Pipe in = Pipe::make(true);
    Pipe out = Pipe::make(false);
    Pipe err = Pipe::make(false);
    if (!in || !out || !err)
        return {};

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.child_end.get();
    startup.hStdOutput = out.child_end.get();
    startup.hStdError = err.child_end.get();
    PROCESS_INFORMATION created{};
    // No console of its own: the child's standard streams are the pipes, never a terminal.
    const BOOL started = ::CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                                          block.empty() ? nullptr : block.data(), nullptr, &startup, &created);
    if (!started)
        return {};
    const HandlePtr process(created.hProcess);
    const HandlePtr thread(created.hThread);
    // Only the child holds these ends now, so that our reads end when it does.
    in.child_end.reset();
    out.child_end.reset();
    err.child_end.reset();

    ProcessResult result;
    std::thread feeder([&] {
        write_all(in.our_end.get(), input);
        in.our_end.reset();
    });
    std::thread error_reader([&] { read_all(err.our_end.get(), result.err); });
    read_all(out.our_end.get(), result.out);
    error_reader.join();
    feeder.join();

    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code))
        return result;
    // An exception status (an access violation, Ctrl-C, a DLL that failed to start) is not a normal end; which one
    // it was goes into what the program wrote on standard error, for the test's failure message.
    if (exit_code >= 0xC0000000u) {
        char status[64];
        std::snprintf(status, sizeof status, "\n[the process ended with status 0x%08lX]\n",
                      static_cast<unsigned long>(exit_code));
        result.err += status;
        result.exit_code = -1;
        return result;
    }
    result.exit_code = static_cast<int>(exit_code);
    return result;
}

std::filesystem::path find_program(const std::string& name)
{
    return find_in_path(wide(name));
}

}  // namespace pfx::test
