// Test fixtures shared by every suite: a private application-data folder, output capture
// and a small helper to run the game binary as a child process.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Creates a fresh temporary folder, points XDG_DATA_HOME at it and installs a Linux OS
// interface; removes the folder again on destruction.
class kd_TempUserData {
public:
    kd_TempUserData();
    ~kd_TempUserData();
    const std::string& app_data_dir() const { return _dir; }

private:
    std::string _dir;
};

// A fresh empty temporary directory (removed with its content by the destructor).
class kd_TempDir {
public:
    kd_TempDir();
    ~kd_TempDir();
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Everything written to standard output between start() and stop(), NUL bytes included.
class kd_StdoutCapture {
public:
    void start();
    std::string stop();

private:
    int _saved_fd = -1;
    std::string _file;
};

// What `fn` writes to standard output.
std::string kd_capture(const std::function<void()>& fn);
// How many times `part` occurs in `text` (overlapping occurrences included).
size_t kd_count_of(const std::string& text, const std::string& part);

struct kd_ProcessResult {
    int exit_status = -1;  // -1 when it had to be killed
    std::string output;    // standard output and standard error
};

// Runs a program with arguments and extra environment entries ("NAME=value"). When
// `signal_after_ms` is set, sends `signal_number` after that many milliseconds. Kills the
// child after `timeout_ms`.
kd_ProcessResult kd_run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int signal_after_ms, int signal_number, int timeout_ms);

// The same, with the test driving: `step` is called every few milliseconds with the output so
// far, and `signal_number` goes out once when it answers true.
kd_ProcessResult kd_run_process_driven(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       const std::function<bool(const std::string& output)>& step, int signal_number,
                                       int timeout_ms);

// The same, sending `signal_number` as soon as the output holds `ready_marker`.
kd_ProcessResult kd_run_process_until(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      const std::string& ready_marker, int signal_number, int timeout_ms);

std::string kd_read_file(const std::string& path);
