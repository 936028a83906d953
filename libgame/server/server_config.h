// The server's files in the user data directory and its launch configuration, located from
// the command line and read once.
#pragma once

#include "kavel/kv_types.h"
#include "libgame/server/cfg/launch_config.h"

// The cached launch configuration; the first call locates and reads it.
const KD_LaunchConfig& fetch_launch_config();
// Locates the document from the command line and reads it, without the cache.
KD_LaunchConfig read_launch_config();

struct KD_ServerPaths {
    kv_str user_data_dir;
    kv_str server_rsa_dir;  // working files of the server's key test
    kv_str api_out_file;    // the key test's output, read once and deleted
};

// Creates the user data directory and ".server_rsa" when missing and remembers their paths;
// the paths stay empty when the user data directory cannot be created.
void server_prepare_user_data();
const KD_ServerPaths& server_get_paths();
