// The Linux platform class: XDG application-data folder, "/" paths, POSIX directory calls.
#pragma once

#include "kavel/kv_osi.h"

class kv_OSI_Linux : public kv_OSI {
public:
    // SIGINT and SIGTERM stop the run like a window close.
    int execute(run_fn run) override;
    // $XDG_DATA_HOME, else $HOME/.local/share (created with its parents); empty when neither is set.
    kv_str get_app_data_dir() override;
    // Read from /proc/self/exe.
    kv_str get_executable_dir() override;
    kv_str path_join(const kv_str& a, const kv_str& b) override;
    // File names (not directories) in name order.
    std::vector<kv_str> list_dir_shallow(const kv_str& dir) override;
    bool dir_exists(const kv_str& path) override;
    bool file_exists(const kv_str& path) override;
    // One level, mode 0700: the user data directory holds tokens and keys.
    bool mkdir(const kv_str& path) override;
    bool delete_file(const kv_str& path) override;
    bool write_private_file(const kv_str& bytes, const kv_str& path) override;
    NewFile write_new_private_file(const kv_str& bytes, const kv_str& path) override;
};
