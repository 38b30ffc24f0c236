#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

extern char** environ;

namespace pfx::test {

namespace {

struct Pipe {
    int ends[2] = {-1, -1};
    Pipe()
    {
        if (::pipe2(ends, O_CLOEXEC) != 0)
            ends[0] = ends[1] = -1;
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    void close_end(int which)
    {
        if (ends[which] >= 0)
            ::close(ends[which]);
        ends[which] = -1;
    }
};

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : changes)
            replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
        if (!replaced)
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        entries.push_back(name + "=" + value);
    return entries;
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::filesystem::path>& arguments,
                          const std::string& input, const std::vector<std::pair<std::string, std::string>>& environment)
{
    // A child that stops reading must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    if (in.ends[0] < 0 || out.ends[0] < 0 || err.ends[0] < 0)
        return {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.ends[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.ends[1], STDERR_FILENO);

    std::vector<std::string> argument_texts{program.native()};
    for (const std::filesystem::path& argument : arguments)
        argument_texts.push_back(argument.native());
    std::vector<char*> argv;
    for (std::string& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts = environment_with(environment);
    std::vector<char*> envp;
    for (std::string& text : environment_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // Feed standard input and drain both outputs together, so that no pipe fills up and blocks the child.
    ProcessResult result;
    std::size_t fed = 0;
    if (input.empty())
        in.close_end(1);
    else
        ::fcntl(in.ends[1], F_SETFL, O_NONBLOCK);
    while (out.ends[0] >= 0 || err.ends[0] >= 0) {
        std::array<pollfd, 3> watched{{{out.ends[0], POLLIN, 0}, {err.ends[0], POLLIN, 0}, {in.ends[1], POLLOUT, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (in.ends[1] >= 0 && (watched[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t written = ::write(in.ends[1], input.data() + fed, input.size() - fed);
            if (written > 0)
                fed += static_cast<std::size_t>(written);
            if (written < 0 && errno != EAGAIN && errno != EINTR)
                fed = input.size();
            if (fed == input.size())
                in.close_end(1);
        }
        for (auto [pipe, text, index] : {std::tuple{&out, &result.out, 0}, std::tuple{&err, &result.err, 1}}) {
            if (pipe->ends[0] < 0 || watched[static_cast<std::size_t>(index)].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(pipe->ends[0], buffer, sizeof buffer);
            if (got > 0)
                text->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                pipe->close_end(0);
        }
    }
    in.close_end(1);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::filesystem::path find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t end = folders.find(':');
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, end)) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
            return candidate;
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    }
    return {};
}

}  // namespace pfx::test
