#include "kavel/kv_osi_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"

namespace {

bool make_dirs(const kv_str& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const kv_str part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

void on_stop_signal(int) { kv_request_stop(); }

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int kv_OSI_Linux::execute(run_fn run) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a pacing sleep ends at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return kv_OSI::execute(run);
}

kv_str kv_OSI_Linux::get_app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    kv_str dir;
    if (xdg && xdg[0] == '/') {
        dir = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return kv_str();
        dir = kv_str(home) + "/.local/share";
    }
    if (!dir_exists(dir) && !make_dirs(dir)) return kv_str();
    return dir;
}

kv_str kv_OSI_Linux::path_join(const kv_str& a, const kv_str& b) { return a + "/" + b; }

std::vector<kv_str> kv_OSI_Linux::list_dir_shallow(const kv_str& dir) {
    std::vector<kv_str> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        std::printf("list_dir_shallow: dir does not exist!\n");
        std::fflush(stdout);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const kv_str name = e->d_name;
        if (name == "." || name == "..") continue;
        if (dir_exists(dir + "/" + name)) continue;
        names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool kv_OSI_Linux::dir_exists(const kv_str& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool kv_OSI_Linux::file_exists(const kv_str& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool kv_OSI_Linux::mkdir(const kv_str& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    const int err = errno;
    if (err == EEXIST)
        std::printf("kv_OSI_NT::mkdir(): directory already exists!\n");
    else if (err == ENOENT)
        std::printf("kv_OSI_NT::mkdir(): missing intermediate directory\n");
    else
        std::printf("kv_OSI_NT::mkdir(): error code: %lu\n", static_cast<unsigned long>(err));
    std::fflush(stdout);
    return false;
}

bool kv_OSI_Linux::delete_file(const kv_str& path) {
    if (::unlink(path.c_str()) == 0) return true;
    std::printf("delete_file error code: %lu\n", static_cast<unsigned long>(errno));
    std::fflush(stdout);
    return false;
}

bool kv_OSI_Linux::write_private_file(const kv_str& bytes, const kv_str& path) {
    kv_str resolved;
    if (!_resolve_path(path, resolved)) return false;
    // The temporary file lies in the target's directory so that the rename stays on one file
    // system; mkostemp opens it with O_CREAT|O_EXCL and mode 0600.
    kv_str tmp = resolved + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        KV_ERROR_AT("cannot create a temporary file for " + resolved + ": " + std::strerror(errno));
        return false;
    }
    // fchmod as well: mode 0600 must hold whatever the umask.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), resolved.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return true;
    ::unlink(tmp.c_str());
    KV_ERROR_AT("cannot write " + resolved + ": " + std::strerror(err));
    return false;
}
