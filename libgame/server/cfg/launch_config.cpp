/*
 * Builds the launch configuration from a parsed document, one section at a time, starting from the
 * struct's defaults. Each section that is present overrides only the keys it holds, and the
 * numeric ones are kept within the bounds that the header sets. A few fields are reset whenever
 * their section appears at all, so a present section can give a value other than the default.
 */
#include "libgame/server/cfg/launch_config.h"

#include <algorithm>

#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"

KD_LaunchConfig KD_LaunchConfig::from_xcfg(const kv_XCFG& p_cfg) {
    KD_LaunchConfig ret;
    // Set before the loaded check, so even a document that failed to load yields a result marked
    // loaded, and fetch_launch_config does not try to read it again.
    ret.loaded = true;
    KV_FAIL_COND_TRUE_V(!p_cfg.is_loaded(), ret);
    const kv_JsonValue& root = p_cfg.jdoc();

    if (root.HasMember("serverInfo")) {
        ret.server_id = 0;
        if (const kv_JsonValue* info = kv_xcfg_object(root, "serverInfo")) kv_xcfg_read(*info, "server_id", ret.server_id);
    }
    if (root.HasMember("hostSettings")) {
        int32_t port = 0;
        if (const kv_JsonValue* host = kv_xcfg_object(root, "hostSettings")) {
            kv_xcfg_read(*host, "port", port);
            kv_xcfg_read(*host, "maxClientsPerAddress", ret.max_clients_per_address);
            // Example: 0 becomes 1 and 100 becomes KD_MAX_CLIENTS_PER_ADDRESS, 32.
            ret.max_clients_per_address = std::clamp(ret.max_clients_per_address, 1, KD_MAX_CLIENTS_PER_ADDRESS);
            kv_xcfg_read(*host, "accountServiceUrl", ret.account_service_url);
            kv_xcfg_read(*host, "keytestInterpreter", ret.keytest_interpreter);
            kv_xcfg_read(*host, "keytestScript", ret.keytest_script);
            kv_xcfg_read(*host, "oneGamePerServer", ret.one_game_per_server);
            kv_xcfg_read(*host, "metricsListen", ret.metrics_listen);
            kv_xcfg_read(*host, "maxQueuedBytesPerClient", ret.max_queued_bytes_per_client);
            // Kept between two of the largest packets and 64 MiB, so the later casts to size_t
            // always receive a positive value.
            ret.max_queued_bytes_per_client = std::clamp(ret.max_queued_bytes_per_client, KD_MIN_QUEUED_BYTES_PER_CLIENT,
                                                         KD_MAX_QUEUED_BYTES_PER_CLIENT);
            kv_xcfg_read(*host, "lagCompensationMs", ret.lag_compensation_ms);
            // Only this bound is reported when it moves a value; for example, -50 is logged and
            // becomes 0. The other clamps here act without a message.
            const int32_t lag_compensation = std::clamp(ret.lag_compensation_ms, 0, KD_MAX_LAG_COMPENSATION_MS);
            if (lag_compensation != ret.lag_compensation_ms)
                kv_print("[SERVER]: \"lagCompensationMs\" %d is outside 0 to %d; using %d\n", ret.lag_compensation_ms,
                         KD_MAX_LAG_COMPENSATION_MS, lag_compensation);
            ret.lag_compensation_ms = lag_compensation;
            kv_xcfg_read(*host, "webClient", ret.web_client);
            kv_xcfg_read(*host, "webClientFolder", ret.web_client_folder);
        }
        // A "hostSettings" section without "port" gives port 0 instead of the default 8000, and
        // with 0 the system picks the port.
        ret.port = static_cast<uint16_t>(port);
    }
    if (root.HasMember("gameSettings")) {
        // Cleared whenever the section is present, so a "gameSettings" section without "map_VFS"
        // or "gmode_VFS" leaves that name empty instead of using the default.
        ret.map_VFS.clear();
        ret.gmode_VFS.clear();
        if (const kv_JsonValue* game = kv_xcfg_object(root, "gameSettings")) {
            kv_xcfg_read(*game, "map_VFS", ret.map_VFS);
            kv_xcfg_read(*game, "gmode_VFS", ret.gmode_VFS);
            kv_xcfg_read(*game, "computerPlayers", ret.computer_players);
            ret.computer_players = std::clamp(ret.computer_players, 0, KD_MAX_COMPUTER_PLAYERS);
            kv_xcfg_read(*game, "computerPlayerLevel", ret.computer_player_level);
            ret.computer_player_level = std::clamp(ret.computer_player_level, 0, KD_MAX_COMPUTER_PLAYER_LEVEL);
            kv_xcfg_read(*game, "roundTimeLimit", ret.round_time_limit);
            ret.round_time_limit = GameMode::bounded_round_time_limit(ret.round_time_limit);
        }
    }
    return ret;
}
