// Standard streams and the console on Windows.
//
// A console is read and written in UTF-16 (ReadConsoleW, WriteConsoleW), whatever its code page, so that what is
// typed or shown outside ASCII arrives intact; everything else (files, pipes) carries the bytes as they are, with
// no text-mode translation of line ends.
#include "console.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "files/file_io.h"
#include "files/file_io_windows.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

std::span<const unsigned char> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Wipes a buffer of characters that held a secret when it goes.
template <typename Buffer>
class Wiped {
public:
    explicit Wiped(Buffer& buffer) : buffer_(buffer) {}
    ~Wiped() { OPENSSL_cleanse(std::data(buffer_), std::size(buffer_) * sizeof(*std::data(buffer_))); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

private:
    Buffer& buffer_;
};

// The standard handle `which`, or null when the process has none (started without a console or redirection).
HANDLE standard_handle(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

// Stores the UTF-8 form of one code point at `buffer[length]` onwards, as many of its bytes as fit: a character
// cut off leaves the buffer full, which the caller takes for a line too long, never for a shorter line.
std::size_t put_utf8(char32_t code_point, std::span<char> buffer, std::size_t length)
{
    char bytes[4];
    const std::size_t count = encode_utf8(code_point, bytes);
    for (std::size_t index = 0; index < count && length < buffer.size(); ++index)
        buffer[length++] = bytes[index];
    OPENSSL_cleanse(bytes, sizeof bytes);
    return length;
}

// Reads one line typed at the console `input` into `buffer` as UTF-8, one UTF-16 unit at a time, so that
// nothing past the line is taken from the console; the line keeps the CR LF the console ends it with.
std::size_t read_console_line(HANDLE input, std::span<char> buffer)
{
    std::size_t length = 0;
    wchar_t unit[1] = {};
    const Wiped<wchar_t[1]> wipe_unit(unit);
    char32_t high_surrogate = 0;
    while (length < buffer.size()) {
        DWORD got = 0;
        ::SetLastError(ERROR_SUCCESS);
        if (!::ReadConsoleW(input, unit, 1, &got, nullptr))
            throw ConsoleError("could not read the console: " + system_error_text(static_cast<int>(::GetLastError())));
        if (got == 0) {
            // Ctrl-C (or Ctrl-Break) ends the read with nothing; its handler is ending the program meanwhile.
            if (::GetLastError() == ERROR_OPERATION_ABORTED)
                throw ConsoleError("the prompt was interrupted");
            break;
        }
        const char32_t value = unit[0];
        if (value >= 0xD800 && value <= 0xDBFF) {
            high_surrogate = value;
            continue;
        }
        char32_t code_point = value;
        if (value >= 0xDC00 && value <= 0xDFFF)
            code_point = high_surrogate != 0 ? 0x10000 + ((high_surrogate - 0xD800) << 10) + (value - 0xDC00) : 0xFFFD;
        else if (high_surrogate != 0)
            length = put_utf8(0xFFFD, buffer, length);
        high_surrogate = 0;
        if (length < buffer.size())
            length = put_utf8(code_point, buffer, length);
        if (value == L'\n')
            break;
    }
    return length;
}

// Reads bytes from `input` (a file or a pipe) one at a time into `buffer`, up to and including a line feed.
std::size_t read_byte_line(HANDLE input, std::span<char> buffer)
{
    std::size_t length = 0;
    while (length < buffer.size()) {
        DWORD got = 0;
        if (!::ReadFile(input, &buffer[length], 1, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            // The writer closing its end of a pipe is the end of the input.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
                break;
            throw ConsoleError("could not read standard input: " + system_error_text(static_cast<int>(error)));
        }
        if (got == 0)
            break;
        if (buffer[length++] == '\n')
            break;
    }
    return length;
}

// What the control handler needs: the console input and the mode to put back should the program be ended while
// echo is off, and the length of the progress line shown, 0 when none is. The handler runs on a thread of its own,
// so all of it is atomic, and the console and its mode are set before the handler can look at them.
std::atomic<HANDLE> echo_off_console{nullptr};
std::atomic<DWORD> saved_console_mode{0};
std::atomic<bool> handler_for_the_run{false};

// The progress line is drawn by one thread and cleared by another or by the control handler's thread: each holds
// the lock while it writes, so that a clear never tears a drawing. The handler clears it for good.
std::mutex progress_line_lock;
std::size_t progress_line_length = 0;  // 0 when none is shown
bool progress_line_ended = false;      // cleared for good: nothing more is drawn

void clear_progress_line_for_good();

BOOL WINAPI end_on_console_event(DWORD)
{
    discard_unfinished_outputs();
    clear_progress_line_for_good();
    if (const HANDLE console = echo_off_console.load())
        ::SetConsoleMode(console, saved_console_mode.load());
    // Not handled: the next handler, in the end the system's own, ends the program as it would have.
    return FALSE;
}

// Set when a stop is asked for while a StopRequests lives.
std::atomic<bool> stop_requested{false};

BOOL WINAPI note_stop_request(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // The first is handled here; the next goes on to the handlers that end the program.
    return stop_requested.exchange(true) ? FALSE : TRUE;
}

// Switches the console's echo off for the lifetime of the guard, and puts it back when Ctrl-C, Ctrl-Break or
// closing the console window ends the program meanwhile.
class EchoOff {
public:
    explicit EchoOff(HANDLE console)
    {
        DWORD mode = 0;
        if (!::GetConsoleMode(console, &mode))
            return;
        saved_console_mode = mode;
        echo_off_console = console;
        if (!handler_for_the_run.load())
            handler_installed_ = ::SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
        // Line input stays on, so that the console still gathers the line and handles Backspace; processed input
        // stays on, so that Ctrl-C still interrupts.
        active_ = ::SetConsoleMode(console, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                                                ENABLE_PROCESSED_INPUT) != 0;
    }
    ~EchoOff()
    {
        if (const HANDLE console = echo_off_console.exchange(nullptr); console != nullptr && active_)
            ::SetConsoleMode(console, saved_console_mode.load());
        if (handler_installed_)
            ::SetConsoleCtrlHandler(end_on_console_event, FALSE);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool handler_installed_ = false;
    bool active_ = false;
};

// Shows UTF-8 `text` on `console` as UTF-16, whatever the console's code page; returns 0 or the error. The wide
// copy may hold a key (a PEM written to the console) and is wiped.
DWORD write_console(HANDLE console, std::string_view text)
{
    if (text.empty())
        return 0;
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    const Wiped<std::wstring> wipe(wide);
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    std::wstring_view rest(wide);
    while (!rest.empty()) {
        // Older consoles refuse very large writes; a pair of surrogates is never split.
        std::size_t chunk = std::min<std::size_t>(rest.size(), 8192);
        if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF)
            --chunk;
        DWORD written = 0;
        if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(chunk), &written, nullptr))
            return ::GetLastError();
        if (written == 0)
            return ERROR_WRITE_FAULT;
        rest.remove_prefix(written);
    }
    return 0;
}

}  // namespace

bool stdin_is_terminal()
{
    return is_console(standard_handle(STD_INPUT_HANDLE));
}

bool stderr_is_terminal()
{
    return is_console(standard_handle(STD_ERROR_HANDLE));
}

std::size_t read_stdin_line(std::span<char> buffer)
{
    const HANDLE input = standard_handle(STD_INPUT_HANDLE);
    if (input == nullptr)
        return 0;  // no standard input at all: nothing to read
    return is_console(input) ? read_console_line(input, buffer) : read_byte_line(input, buffer);
}

std::size_t read_hidden_line(std::string_view prompt, std::span<char> buffer)
{
    const HANDLE input = standard_handle(STD_INPUT_HANDLE);
    if (!is_console(input))
        return read_stdin_line(buffer);
    write_stderr(prompt);
    std::size_t length = 0;
    {
        const EchoOff echo_off(input);
        length = read_console_line(input, buffer);
    }
    // The user's Enter was not echoed; end the prompt's line.
    write_stderr("\n");
    return length;
}

void write_stdout(std::string_view bytes)
{
    const HANDLE output = standard_handle(STD_OUTPUT_HANDLE);
    if (output == nullptr)
        throw ConsoleError("could not write to standard output: there is none");
    const DWORD error = is_console(output) ? write_console(output, bytes) : write_all(output, bytes_of(bytes));
    if (error != 0)
        throw ConsoleError("could not write to standard output: " + system_error_text(static_cast<int>(error)));
}

void write_stderr(std::string_view text)
{
    const HANDLE output = standard_handle(STD_ERROR_HANDLE);
    if (output == nullptr)
        return;
    // A failure to write to standard error has nowhere left to be told.
    if (is_console(output))
        write_console(output, text);
    else
        static_cast<void>(write_all(output, bytes_of(text)));
}

namespace {

// The caller holds progress_line_lock.
void clear_shown_progress_line()
{
    const std::size_t length = std::exchange(progress_line_length, 0);
    if (length > 0)
        write_stderr("\r" + std::string(length, ' ') + "\r");
}

void clear_progress_line_for_good()
{
    const std::lock_guard lock(progress_line_lock);
    clear_shown_progress_line();
    progress_line_ended = true;
}

}  // namespace

void show_progress_line(std::string_view text)
{
    const std::lock_guard lock(progress_line_lock);
    if (progress_line_ended)
        return;
    std::string line = "\r" + std::string(text);
    if (text.size() < progress_line_length)
        line += std::string(progress_line_length - text.size(), ' ');
    write_stderr(line);
    progress_line_length = text.size();
}

void clear_progress_line()
{
    const std::lock_guard lock(progress_line_lock);
    clear_shown_progress_line();
}

StopRequests::StopRequests()
{
    stop_requested.store(false);
    // Handlers are called last installed first, so this one comes before the one that ends the program.
    ::SetConsoleCtrlHandler(note_stop_request, TRUE);
}

StopRequests::~StopRequests()
{
    ::SetConsoleCtrlHandler(note_stop_request, FALSE);
}

bool StopRequests::requested()
{
    return stop_requested.load();
}

void handle_ending_signals()
{
    handler_for_the_run = ::SetConsoleCtrlHandler(end_on_console_event, TRUE) != 0;
}

}  // namespace pfx::cli
