// The engine's gateway to the operating system: process start, the user data
// directory and file access. One instance, installed by the entry point.
#pragma once

#include <vector>

#include "kavel/kv_types.h"

class kv_OSI {
public:
    using run_fn = int (*)();

    static kv_OSI* get_instance();
    // Installs the process-wide instance (once, before anything else runs). The OSI owns nothing else.
    static void set_instance(kv_OSI* instance);

    virtual int execute(run_fn run);
    virtual kv_str get_app_data_dir() = 0;
    // The folder that holds the running program's file; empty when it cannot be told.
    virtual kv_str get_executable_dir() = 0;
    virtual void create_user_data_dir();
    virtual kv_str get_user_data_dir();
    // `name` inside the user data directory; empty while there is none.
    kv_str get_user_data_path(const kv_str& name);
    virtual kv_str path_join(const kv_str& a, const kv_str& b);
    virtual void write_string_to_file(const kv_str& text, const kv_str& path);
    virtual kv_str read_file_to_string(const kv_str& path);
    virtual std::vector<kv_str> list_dir_shallow(const kv_str& dir) = 0;
    virtual bool dir_exists(const kv_str& path) = 0;
    virtual bool file_exists(const kv_str& path) = 0;
    virtual bool mkdir(const kv_str& path) = 0;
    virtual bool delete_file(const kv_str& path) = 0;
    // Replaces the file at `path` ("@name" as above) with `bytes`, readable by its owner only
    // (mode 0600 whatever the umask): a temporary file beside it is written, synced and renamed
    // over it, and the folder synced so that the rename outlasts a crash. On any failure before
    // the rename the temporary file is removed, the failure reported, the old file left as it was,
    // and false returned; a folder that cannot be synced is reported and gives false too.
    virtual bool write_private_file(const kv_str& bytes, const kv_str& path) = 0;
    enum class NewFile { WRITTEN, TAKEN, FAILED };
    // Writes `bytes` as a new file at `path` ("@name" as above), mode 0600, never over one that is
    // there: the file appears whole or not at all, and of two writers of one path at the same
    // moment exactly one gets WRITTEN. A file already there gives TAKEN quietly; any other failure
    // is reported and gives FAILED. No temporary file is left.
    virtual NewFile write_new_private_file(const kv_str& bytes, const kv_str& path) = 0;
    virtual ~kv_OSI() = default;

    static constexpr const char* USER_DATA_DIR_NAME = "KavelGame";

protected:
    // "@name" becomes "<user data dir>/name"; every resolution is echoed on standard output.
    // False when the path names the user data directory before it exists.
    bool _resolve_path(const kv_str& path, kv_str& resolved);

    kv_str _user_data_dir;
};
