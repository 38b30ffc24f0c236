// Turning OpenSSL's thread-local error queue into text a person can read.
//
// The core reports failures by throwing, one exception class per kind (this one for OpenSSL's), and answers that
// may be "none" in its results; docs/architecture.md has the rule.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pfx {

// A failure reported by OpenSSL. what() is the description of every entry that was in the error queue when the
// failure was raised, oldest first, so that nothing OpenSSL said is lost.
class OpenSslError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties OpenSSL's error queue and returns its entries, oldest first, as "library: reason (data)" joined by
// "; ". Returns `fallback` when the queue held nothing, so the result is never empty when `fallback` is not.
[[nodiscard]] std::string drain_openssl_errors(std::string_view fallback);

// Throws OpenSslError with the drained queue, or with `what_failed` when OpenSSL left the queue empty.
[[noreturn]] void throw_openssl_error(std::string_view what_failed);

// Empties the error queue when constructed and again when destroyed, so each core operation sees only the
// entries its own calls raise and leaves nothing behind for the next one.
class CleanErrorQueue {
public:
    CleanErrorQueue();
    ~CleanErrorQueue();
    CleanErrorQueue(const CleanErrorQueue&) = delete;
    CleanErrorQueue& operator=(const CleanErrorQueue&) = delete;
};

// Sets a mark on the error queue when constructed and removes every entry after it when destroyed, also when an
// exception leaves the scope: for work whose failures are answered in place (a lookup that may find nothing) and
// must leave no trace for the caller's own error report.
class ErrorMark {
public:
    ErrorMark();
    ~ErrorMark();
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

// Entries taken off OpenSSL's error queue to be raised again later, when the failure they describe is reached
// in the order a reader reports failures (or on another thread: the queue is per thread).
class CapturedErrors {
public:
    // Takes every entry off this thread's queue, oldest first.
    [[nodiscard]] static CapturedErrors take();
    // Raises the entries again on this thread's queue, oldest first.
    void raise_again() const;
    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        int library;
        int reason;
        std::string data;
        bool has_data;
    };
    std::vector<Entry> entries_;
};

}  // namespace pfx
