/*
 * Implements the shared test fixtures. Temporary folders are made with mkdtemp and removed
 * recursively. Standard output is captured by pointing descriptor 1 at a temporary file. Programs
 * are run through posix_spawn. The three process runners share one loop: it polls the child every
 * 5 ms, rereads the child's combined output from a file, sends one signal when a predicate answers
 * true, and kills the child at the timeout.
 */
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "kavel/kv_osi_linux.h"

extern char** environ;

namespace {

std::string make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kdtest_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; a failure aborts the process instead of returning a
    // path.
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// One process-wide OS interface, installed by every kd_TempUserData.
kv_OSI_Linux g_test_osi;

}  // namespace

kd_TempUserData::kd_TempUserData() : _dir(make_temp_dir()) {
    // Overwrites any XDG_DATA_HOME already set; the destructor removes the folder but does not
    // restore the variable.
    setenv("XDG_DATA_HOME", _dir.c_str(), 1);
    kv_OSI::set_instance(&g_test_osi);
}

kd_TempUserData::~kd_TempUserData() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_dir, ec);
}

kd_TempDir::kd_TempDir() : _path(make_temp_dir()) {}

kd_TempDir::~kd_TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

void kd_StdoutCapture::start() {
    // Flushes first so that text buffered before start() goes to the real output and not into the
    // capture.
    std::fflush(stdout);
    char tmpl[] = "/tmp/kdcapture_XXXXXX";
    const int fd = mkstemp(tmpl);
    _file = tmpl;
    // The saved duplicate of descriptor 1 lets stop() put it back. After dup2 the temporary file's
    // own descriptor is no longer needed.
    _saved_fd = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

std::string kd_StdoutCapture::stop() {
    // Flushing before the descriptor is restored makes buffered writes land in the file before it
    // is read.
    std::fflush(stdout);
    dup2(_saved_fd, STDOUT_FILENO);
    close(_saved_fd);
    // Read in binary so NUL bytes survive; the file is then deleted.
    std::string text = kd_read_file(_file);
    std::remove(_file.c_str());
    return text;
}

std::string kd_read_file(const std::string& path) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Runs the program; `signal_now` is asked every few milliseconds with the output so far and
// the elapsed time, and the signal goes out (once) when it answers true.
kd_ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::function<bool(const std::string&, long)>& signal_now, int signal_number,
                             int timeout_ms) {
    kd_ProcessResult result;
    char out_tmpl[] = "/tmp/kdproc_XXXXXX";
    // The child's stdout and stderr both go to this one file, which the loop rereads as the output
    // so far.
    const int out_fd = mkstemp(out_tmpl);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);

    // Extra entries replace inherited ones of the same name.
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so "PATH=" does not match an extra "PATHX=1". An inherited entry
        // is kept only when no extra entry starts with its name.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) env_strings.push_back(entry);
    }
    std::vector<char*> envp;
    // envp and argp point into env_strings and args, which stay alive until posix_spawn has
    // returned.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    // argp[0] is used as a path with no PATH search. On failure exit_status stays -1 and output
    // stays empty.
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        close(out_fd);
        return result;
    }
    posix_spawn_file_actions_destroy(&actions);

    const auto start = std::chrono::steady_clock::now();
    // With no predicate the signal counts as already sent, so signal_now is never called.
    bool signalled = !signal_now;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The whole output file is reread on each poll and handed to the predicate together with
        // the elapsed milliseconds.
        if (!signalled && signal_now(kd_read_file(out_tmpl), elapsed)) {
            kill(pid, signal_number);
            signalled = true;
        }
        // At the timeout the child gets SIGKILL and is reaped, and status becomes -1, so
        // exit_status reports -1.
        if (elapsed >= timeout_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(out_fd);
    // A child ended by a signal also leaves exit_status at -1, because only a normal exit is
    // decoded.
    if (status != -1 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    result.output = kd_read_file(out_tmpl);
    std::remove(out_tmpl);
    return result;
}

}  // namespace

kd_ProcessResult kd_run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int signal_after_ms, int signal_number, int timeout_ms) {
    // A negative delay means no signal. Otherwise the signal goes out at the first poll whose
    // elapsed time has reached signal_after_ms.
    if (signal_after_ms < 0) return run_process(argv, env, nullptr, signal_number, timeout_ms);
    return run_process(
        argv, env, [signal_after_ms](const std::string&, long elapsed) { return elapsed >= signal_after_ms; },
        signal_number, timeout_ms);
}

kd_ProcessResult kd_run_process_driven(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       const std::function<bool(const std::string& output)>& step, int signal_number,
                                       int timeout_ms) {
    return run_process(
        argv, env, [&step](const std::string& output, long) { return step(output); }, signal_number, timeout_ms);
}

kd_ProcessResult kd_run_process_until(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const std::string& ready_marker, int signal_number, int timeout_ms) {
    return run_process(
        argv, env, [&ready_marker](const std::string& output, long) { return output.find(ready_marker) != std::string::npos; },
        signal_number, timeout_ms);
}

std::string kd_capture(const std::function<void()>& fn) {
    kd_StdoutCapture cap;
    // start and stop bracket fn, so only what fn writes is captured.
    cap.start();
    fn();
    return cap.stop();
}

size_t kd_count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching again from pos + 1 counts overlaps: "aa" occurs twice in "aaa". An empty part
    // counts text.size() + 1.
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}
