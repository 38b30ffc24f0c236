// The program's standard streams and terminal, one implementation per system (console_posix.cpp,
// console_windows.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pfx::cli {

// Standard input or the terminal could not be read. what() says why, as UTF-8.
class ConsoleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether standard input, or standard error, is an interactive terminal (a console on Windows).
bool stdin_is_terminal();
bool stderr_is_terminal();

// Reads bytes from standard input into `buffer` until a line feed (which is stored too), the end of input, or a
// full buffer, whichever comes first. Reads one byte at a time, so that nothing past the line is consumed and no
// library buffer keeps a copy. Returns how many bytes it stored. Throws ConsoleError when reading fails.
std::size_t read_stdin_line(std::span<char> buffer);

#ifndef _WIN32
// Reads from the open file descriptor `descriptor` as read_stdin_line reads standard input. Throws ConsoleError
// when it is not open or reading fails.
std::size_t read_descriptor_line(int descriptor, std::span<char> buffer);
#endif

// Writes `prompt` to the terminal, then reads one line typed there with echo off, as read_stdin_line does, and
// ends the line on the terminal. Echo is restored on every path, also when the program is ended (Ctrl-C, SIGTERM)
// while it waits; on POSIX, Ctrl-Z restores it while the program is stopped, and once continued (fg) echo is off
// again and the prompt is shown anew (what was typed before Ctrl-Z is dropped). On Windows the console is read as
// UTF-16 and the text stored as UTF-8. Throws ConsoleError when reading fails.
std::size_t read_hidden_line(std::string_view prompt, std::span<char> buffer);

// Writes all of `bytes` to standard output, unbuffered, so that no library buffer keeps a copy of a key.
// Throws ConsoleError when the write fails.
void write_stdout(std::string_view bytes);

// Writes `text` to standard error. Failures are ignored: there is nowhere left to report them.
void write_stderr(std::string_view text);

// Shows `text` as the one progress line on standard error, replacing the one shown before, in one write. For a
// terminal only. Any thread may draw or clear the line; each waits for the other to finish. Once an ending signal
// has cleared the line (see handle_ending_signals), nothing more is drawn.
void show_progress_line(std::string_view text);

// Clears the progress line, when one is shown, leaving the cursor at the start of the empty line.
void clear_progress_line();

// While it lives, the signals that handle_ending_signals() handles ask the work to stop instead: SIGINT, SIGTERM
// and SIGHUP on POSIX, Ctrl-C and Ctrl-Break on Windows set requested(), and the command ends its work where
// everything is whole (between two files) and reports. A second one ends the program as it would have ended it
// without this. The earlier handling comes back when it goes. One at a time, on the main thread.
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Whether a stop has been asked for since the object was made. Safe from any thread.
    static bool requested();
};

// Installs, for the rest of the run, what happens when a signal or event ends the program (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and SIGPIPE on POSIX; Ctrl-C, Ctrl-Break and closing the console on Windows): the temporary files
// of unfinished outputs are removed (discard_unfinished_outputs), a progress line is cleared, the terminal's echo
// comes back if a prompt had it off, and then the program ends as the signal would have ended it. Signals the
// program was started with ignored stay ignored. Call once, at the start.
void handle_ending_signals();

}  // namespace pfx::cli
