/*
 * Implements the platform interface with POSIX calls: signal handlers that stop the run, the XDG
 * data-folder lookup, stat-based existence tests and private file writes. Both private writers
 * follow the same steps. They resolve the name and write a synced 0600 temporary file beside the
 * target. They then publish it by rename, which replaces, or by link, which never replaces. Last,
 * they sync the folder so the new name survives a crash. Errors are reported through KV_ERROR_AT
 * with strerror text.
 */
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
#include <filesystem>

#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"

namespace {

bool make_dirs(const kv_str& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        // Each prefix ending just before a slash is made in turn, then the whole path. pos starts
        // at 1, so a leading slash is never tried alone: "/a/b" makes "/a", then "/a/b". Levels
        // that already exist pass through EEXIST.
        if (pos != path.size() && path[pos] != '/') continue;
        const kv_str part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

void on_stop_signal(int) { kv_request_stop(); }

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        // write may take fewer bytes than asked, so the loop resumes where it stopped; a call cut
        // short by a signal is retried.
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

// A temporary file beside `resolved` (so that a rename or link stays on one file system) holding
// `bytes`, synced, mode 0600; its path in `tmp`. On failure it is removed and the failure reported.
bool write_temporary_beside(const kv_str& resolved, const kv_str& bytes, kv_str& tmp) {
    // mkostemp opens it with O_CREAT|O_EXCL and mode 0600.
    tmp = resolved + ".XXXXXX";
    // mkostemp replaces the six X characters in tmp's own buffer, so afterwards tmp holds the real
    // name.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        KV_ERROR_AT("cannot create a temporary file for " + resolved + ": " + std::strerror(errno));
        return false;
    }
    // fchmod as well: mode 0600 must hold whatever the umask.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // errno is taken before close, which may change it; when ok is already false, the earlier
    // failure is the one reported.
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return true;
    ::unlink(tmp.c_str());
    KV_ERROR_AT("cannot write " + resolved + ": " + std::strerror(err));
    return false;
}

// A new name in a folder lasts through a crash once the folder itself is synced.
bool sync_folder_of(const kv_str& resolved) {
    const size_t slash = resolved.rfind('/');
    // The folder of "save" is ".", of "/save" is "/", and of "/home/u/save" is "/home/u".
    const kv_str folder = slash == kv_str::npos ? kv_str(".") : slash == 0 ? kv_str("/") : resolved.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) KV_ERROR_AT("cannot sync the folder " + folder + ": " + std::strerror(err));
    return ok;
}

}  // namespace

int kv_OSI_Linux::execute(run_fn run) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a pacing sleep ends at once
    // The handlers are installed before run starts, so a signal at any point of the run reaches
    // kv_request_stop.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return kv_OSI::execute(run);
}

kv_str kv_OSI_Linux::get_executable_dir() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? kv_str() : program.parent_path().string();
}

kv_str kv_OSI_Linux::get_app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    kv_str dir;
    // A relative XDG_DATA_HOME is ignored, and the HOME fallback is used instead.
    if (xdg && xdg[0] == '/') {
        dir = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // Without a home there is no data folder, and create_user_data_dir then creates nothing.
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
        // stat follows links, so a link to a folder is left out too; an entry whose stat fails is
        // kept.
        if (dir_exists(dir + "/" + name)) continue;
        names.push_back(name);
    }
    ::closedir(d);
    // Sorted in byte order, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

bool kv_OSI_Linux::dir_exists(const kv_str& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool kv_OSI_Linux::file_exists(const kv_str& path) {
    struct stat st {};
    // Anything that is not a folder counts, sockets and pipes included.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool kv_OSI_Linux::mkdir(const kv_str& path) {
    // The parent must already exist (ENOENT otherwise), and the umask can still narrow 0700.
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
    kv_str resolved, tmp;
    if (!_resolve_path(path, resolved) || !write_temporary_beside(resolved, bytes, tmp)) return false;
    // rename replaces an existing target in one step, so readers see either the old file or the
    // new one.
    if (::rename(tmp.c_str(), resolved.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        KV_ERROR_AT("cannot write " + resolved + ": " + std::strerror(err));
        return false;
    }
    // A failed folder sync gives false even though the new contents are already in place.
    return sync_folder_of(resolved);
}

kv_OSI::NewFile kv_OSI_Linux::write_new_private_file(const kv_str& bytes, const kv_str& path) {
    kv_str resolved, tmp;
    if (!_resolve_path(path, resolved) || !write_temporary_beside(resolved, bytes, tmp)) return NewFile::FAILED;
    // A second name for the written file, made only where there is none: unlike a rename, a link
    // never replaces, so a name that another writer took in the meantime stays theirs.
    const int linked = ::link(tmp.c_str(), resolved.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (err == EEXIST) return NewFile::TAKEN;
        KV_ERROR_AT("cannot write " + resolved + ": " + std::strerror(err));
        return NewFile::FAILED;
    }
    // A failed folder sync gives FAILED although the file already exists under its name.
    return sync_folder_of(resolved) ? NewFile::WRITTEN : NewFile::FAILED;
}
