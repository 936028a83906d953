/*
 * Holds the single platform instance and the platform-neutral part of the interface: the user data
 * directory, "@" path resolution, and whole-file text reads and writes through the C and C++
 * standard streams. create_user_data_dir must run first. Until it sets the directory,
 * get_user_data_path returns empty and "@" paths fail.
 */
#include "kavel/kv_osi.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kavel/kv_msg.h"

namespace {
kv_OSI* g_instance = nullptr;
}

kv_OSI* kv_OSI::get_instance() { return g_instance; }
void kv_OSI::set_instance(kv_OSI* instance) { g_instance = instance; }

int kv_OSI::execute(run_fn run) { return run(); }

void kv_OSI::create_user_data_dir() {
    const kv_str app_data = get_app_data_dir();
    // Without an application-data folder there is no safe place: never fall back to "/KavelGame".
    if (app_data.empty()) {
        kv_print("User data directory creation failed\n");
        return;
    }
    // This is set before the existence check and kept even when mkdir fails below.
    _user_data_dir = path_join(app_data, USER_DATA_DIR_NAME);
    if (dir_exists(_user_data_dir)) return;
    kv_print("Creating user data directory: %s\n", _user_data_dir.c_str());
    if (!mkdir(_user_data_dir)) kv_print("User data directory creation failed\n");
}

kv_str kv_OSI::get_user_data_dir() { return _user_data_dir; }

kv_str kv_OSI::get_user_data_path(const kv_str& name) {
    const kv_str dir = get_user_data_dir();
    return dir.empty() ? kv_str() : path_join(dir, name);
}

kv_str kv_OSI::path_join(const kv_str& a, const kv_str& b) { return a + "/" + b; }

bool kv_OSI::_resolve_path(const kv_str& path, kv_str& resolved) {
    if (!path.empty() && path[0] == '@') {
        // A user-data path before the directory exists would land below the file-system root.
        KV_FAIL_COND_TRUE_V(_user_data_dir.empty(), false);
        resolved = _user_data_dir + "/" + path.substr(1);
    } else {
        resolved = path;
    }
    // Echoed with printf, so an installed print hook does not see it.
    std::printf("%s\n", resolved.c_str());
    std::fflush(stdout);
    return true;
}

void kv_OSI::write_string_to_file(const kv_str& text, const kv_str& path) {
    kv_str resolved;
    if (!_resolve_path(path, resolved)) return;
    FILE* fb = std::fopen(resolved.c_str(), "w");
    KV_FAIL_COND_NULL(fb);
    // Text stops at its first NUL: "ab\0cd" writes two bytes.
    const size_t len = text.find('\0') == kv_str::npos ? text.size() : text.find('\0');
    const size_t written = std::fwrite(text.data(), 1, len, fb);
    // The file is closed before the check, so the stream is released after a short write too.
    const bool closed = std::fclose(fb) == 0;
    KV_FAIL_COND_TRUE(written != len || !closed);
}

kv_str kv_OSI::read_file_to_string(const kv_str& path) {
    kv_str resolved;
    if (!_resolve_path(path, resolved)) return kv_str();
    std::ifstream fs(resolved);
    KV_FAIL_COND_TRUE_V(!fs.is_open(), kv_str());
    std::ostringstream ss;
    ss << fs.rdbuf();
    // An empty string comes back both for an empty file and for any failure.
    return ss.str();
}
