// The signals that end a program by default, and a guard that holds them on one thread (POSIX only). The file
// layer holds them while it does what its discard must not interrupt; the command line while it draws or clears
// its progress line. A handler that ran on the same thread would otherwise wait for that thread forever.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace pfx {

// SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1 and SIGUSR2: those whose default action ends the
// program and that a user, the system or another program sends.
inline sigset_t ending_signal_set()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&ending, signal_number);
    return ending;
}

// Holds the ending signals on this thread for the lifetime of the guard; they are delivered when it ends.
class EndingSignalsHeld {
public:
    EndingSignalsHeld()
    {
        const sigset_t ending = ending_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &ending, &previous_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace pfx
