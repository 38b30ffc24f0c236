// Long work reported while it runs, with a way to stop it.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace pfx {

// The user asked to stop; nothing was written. Front ends end the action silently, as for a cancelled dialog.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// Told how far the key derivations of an operation have gone, in units of work (about one PBKDF2 iteration
// each). The operation calls advance() between derivations, never during one.
class WorkProgress {
public:
    virtual ~WorkProgress() = default;
    // `done` of `total` units are done (total can grow as encrypted parts reveal more work). Return false to
    // stop: the operation then throws Cancelled.
    virtual bool advance(std::int64_t done, std::int64_t total) = 0;
};

}  // namespace pfx
