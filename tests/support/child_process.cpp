/*
 * Runs a program in the background through posix_spawn, with its standard output and error both
 * written to a log file, and lets a test follow it by rereading that file. wait_for polls the log
 * every 50 ms. wait and stop reap the process and record its status in _status, and the destructor
 * reads that field: a child that was never reaped is killed and reaped there.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/test_env.h"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

kd_Child::kd_Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string log)
    : _log(std::move(log)) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries are placed ahead of the inherited environment.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened and truncated as descriptor 1 before the dup2 points descriptor 2 at it;
    // the actions run in order, so swapping them would send stderr to the inherited stdout.
    posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn takes args[0] as a path and does no PATH search; on failure _pid stays -1, which
    // stop, wait and the destructor treat as no process.
    if (posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

kd_Child::~kd_Child() {
    if (_pid > 0 && !_status) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

std::string kd_Child::output() const { return kd_read_file(_log); }

std::optional<std::smatch> kd_Child::wait_for(const std::regex& pattern, std::chrono::milliseconds timeout,
                                              size_t from) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // The whole log is reread each round into _text, which the returned match points into, so
        // the next call invalidates the previous match.
        _text = output();
        std::smatch m;
        // An offset at or past the end of the text skips the search for this round.
        if (_text.size() > from &&
            std::regex_search(_text.cbegin() + static_cast<std::ptrdiff_t>(from), _text.cend(), m, pattern))
            return m;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

void kd_Child::wait() {
    int status = 0;
    if (_pid > 0 && waitpid(_pid, &status, 0) == _pid) _status = status;
}

int kd_Child::stop() {
    if (_pid <= 0) return -1;
    kill(_pid, SIGTERM);
    const auto deadline = Clock::now() + 20s;
    int status = 0;
    while (Clock::now() < deadline) {
        // WNOHANG lets the loop check the deadline; a child that ends on a signal, SIGTERM
        // included, yields -1.
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _status = status;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(50ms);
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, &status, 0);
    _status = status;
    return -1;
}
