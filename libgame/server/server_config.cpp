#include "libgame/server/server_config.h"

#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_xcfg.h"

namespace {
KD_LaunchConfig g_launch_config;
KD_ServerPaths g_paths;
}  // namespace

const KD_LaunchConfig& fetch_launch_config() {
    if (!g_launch_config.loaded) g_launch_config = read_launch_config();
    return g_launch_config;
}

KD_LaunchConfig read_launch_config() {
    // "--launch-config @name" names a file in the user data directory, any other argument a
    // path used as given; an empty argument is reported and the default file stays.
    kv_str name = "cserver.xcf";
    bool in_user_data = true;
    if (const std::optional<kv_str> value = kv_get_argument_value("--launch-config")) {
        if (value->empty()) {
            // Reported under the name of the accessor that operators and callers know.
            _kv_report_error_at(__FILE__, __LINE__, "fetch_launch_config");
        } else if ((*value)[0] == '@') {
            name = value->substr(1);
        } else {
            name = *value;
            in_user_data = false;
        }
    }

    kv_OSI* osi = kv_OSI::get_instance();
    const kv_str path = in_user_data ? osi->path_join(osi->get_user_data_dir(), name) : name;
    kv_XCFG document;
    document._load(path);
    const KD_LaunchConfig config = KD_LaunchConfig::from_xcfg(document);
    // A first run has no file yet; the reports above read like a failure, so say plainly what
    // the server does instead.
    if (!document.is_loaded())
        kv_print("[SERVER]: no launch configuration %s %s; serving with the defaults: port %u, map %s, mode %s "
                 "(README.md, \"Launch configuration\", shows how to write one)\n",
                 osi->file_exists(path) ? "could be read from" : "found at", path.c_str(),
                 static_cast<unsigned>(config.port), config.map_VFS.c_str(), config.gmode_VFS.c_str());
    return config;
}

void server_prepare_user_data() {
    kv_OSI* osi = kv_OSI::get_instance();
    osi->create_user_data_dir();
    const kv_str user_data = osi->get_user_data_dir();
    if (user_data.empty() || !osi->dir_exists(user_data)) return;
    g_paths.user_data_dir = user_data;
    g_paths.server_rsa_dir = osi->path_join(user_data, ".server_rsa");
    if (!osi->dir_exists(g_paths.server_rsa_dir)) osi->mkdir(g_paths.server_rsa_dir);
    g_paths.api_out_file = osi->path_join(g_paths.server_rsa_dir, ".API_OUT");
}

const KD_ServerPaths& server_get_paths() { return g_paths; }
