// A program the test starts in the background, with its standard output and error in a file:
// waited on by pattern, stopped with SIGTERM, killed if the test ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

class kd_Child {
public:
    kd_Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string log);
    ~kd_Child();
    kd_Child(const kd_Child&) = delete;
    kd_Child& operator=(const kd_Child&) = delete;

    pid_t pid() const { return _pid; }
    std::string output() const;
    // Waits for `pattern` in the output after offset `from`; the first match's groups.
    std::optional<std::smatch> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout, size_t from = 0);
    void wait();
    // SIGTERM and the exit status (-1 when it had to be killed after 20 s).
    int stop();

private:
    pid_t _pid = -1;
    std::string _log;
    std::string _text;  // keeps the matched text alive for the smatch
    std::optional<int> _status;
};
