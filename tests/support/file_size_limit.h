// Runs a piece of code under a small file-size limit (RLIMIT_FSIZE), so that a write past
// the limit really fails part way (EFBIG) the way a full disk would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Standard output and error go to /dev/null meanwhile: a log file they may be redirected to
// is already past the limit, and writing to it would fail too.
inline void kd_with_file_size_limit(rlim_t limit, const std::function<void()>& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    // Ignored, SIGXFSZ no longer kills the process and the write returns EFBIG instead.
    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action);
    rlimit saved_limit {};
    getrlimit(RLIMIT_FSIZE, &saved_limit);
    rlimit small = saved_limit;
    small.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &small);

    fn();

    setrlimit(RLIMIT_FSIZE, &saved_limit);
    sigaction(SIGXFSZ, &saved_action, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
}
