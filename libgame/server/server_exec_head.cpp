/*
 * Drives the dedicated match server through the frame loop's callbacks. game_init builds
 * everything in order: the LAN or account session, the map and its generation, the simulation with
 * its arena mode, and the network server with optional web files. It then listens, stops the
 * process unless both transports hold the port, and only after that adds computer players, metrics
 * and the Agones link. game_tick and game_post_tick wrap each simulation tick with receive and
 * broadcast. game_frame steps the session, Agones and metrics between ticks, and game_shutdown
 * releases everything and logs the final figures.
 */
#include "libgame/server/server_exec_head.h"

#include <optional>
#include <string>

#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_pfstat.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_server.h"
#include "libgame/server/server_config.h"
#include "libgame/sim2/gmode/gamemode_arena.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_weapon_config.h"

// The session is started, and its key test requested, before the map and the simulation are built;
// the game mode below takes the session's game_mode_session.
void Server_ExecutionHead::game_init() {
    server_prepare_user_data();
    const KD_LaunchConfig& launch = fetch_launch_config();
    Server_AccountSession* account_session = nullptr;
    if (launch.account_service_url.empty()) {
        _session = std::make_unique<Server_LanSession>();
    } else {
        const KD_ServerPaths& paths = server_get_paths();
        auto session = std::make_unique<Server_AccountSession>(
            Server_AccountSettings{launch.account_service_url, launch.server_id, launch.keytest_interpreter,
                                   launch.keytest_script, paths.server_rsa_dir, paths.api_out_file});
        // A plain pointer is kept so that the announced port can be set once listening has
        // succeeded; _session owns the object.
        account_session = session.get();
        _session = std::move(session);
    }
    _session->start();
    _session->send_keytest_request();

    // The match map: its document, the map object under the root, then its generation
    // (colliders, roofs and navigation; no pictures on a server).
    KD_MapConfig map_config;
    // User maps are added first, so that a map_VFS naming one of them can be found by the lookup
    // below.
    KD_Map::add_user_maps();
    // When the document is not found, the default KD_MapConfig is still generated, so the server
    // starts on that map.
    if (kv_XCFG_Ref document = kv_vfs_get_cfg_asset(launch.map_VFS))
        map_config = KD_MapConfig::from_xcfg(*document);
    else
        kv_print("[SERVER]: map document \"%s\" is neither in cfg/ nor among the maps in the user data folder\n", launch.map_VFS.c_str());
    KD_Map* map = KD_Map::create_map();
    map->set_config(map_config);
    map->generate_server_map(false);

    const GameMode_MapSpawns spawns = GameMode_MapSpawns::from_map(map_config.setup);
    GameMode_AccountSession* account = _session->game_mode_session();
    const float round_time_limit = launch.round_time_limit;
    // The factory captures copies of the spawns, the session pointer and the limit, so it does not
    // depend on this function's locals.
    Sim_WorldSpace::initialize([spawns, account, round_time_limit] {
        return std::make_unique<GameMode_Arena>(sim_read_weapon_cfg_list(), spawns, account, round_time_limit);
    });
    Sim_WorldSpace::set_computer_player_level(launch.computer_player_level);
    Sim_WorldSpace::set_lag_compensation_ms(launch.lag_compensation_ms);
    Sim_WorldSpace::set_landmarks(spawns.player_spawns);

    // Owned by the tree once it is added as a child, which is why game_shutdown only nulls
    // _server.
    _server = new KelNet_Server();
    wtree_get_root()->add_child(_server);
    _server->set_map_id(launch.map_VFS);
    _server->set_account_lookup(_session->account_lookup());
    if (launch.web_client) {
        // An empty folder setting means "web" beside the executable.
        const kv_str folder = !launch.web_client_folder.empty()
                                  ? launch.web_client_folder
                                  : kv_OSI::get_instance()->path_join(kv_OSI::get_instance()->get_executable_dir(), "web");
        _web_files = std::make_unique<KelNet_WebFiles>();
        // The files are handed to the WebSocket host only when the page loaded; otherwise every
        // plain HTTP request goes unanswered by them.
        if (_web_files->load(folder)) _server->websocket_host().set_web_files(_web_files.get());
    }
    _server->listen(launch.port, static_cast<size_t>(launch.max_clients_per_address),
                    static_cast<size_t>(launch.max_queued_bytes_per_client));
    // On failure kv_stall has already been called, and no computer players, metrics or Agones link
    // are set up.
    if (!_serving_both_transports(launch.port)) return;
    // With port 0 the system chose: the service must list the port players can reach.
    if (account_session) account_session->set_announced_port(_server->udp_host().port());

    // Computer players join like clients do, so that one person can try a match alone.
    for (int32_t i = 0; i < launch.computer_players; ++i) {
        // An id of 0 means that no id is left, and that player is skipped.
        const uint16_t id = _server->next_peer_id();
        if (id != 0) create_peer(id, 1, 1);
    }
    kv_print("[SERVER]: match server ready: map %s, UDP port %u, WebSocket port %u\n", launch.map_VFS.c_str(),
             static_cast<unsigned>(_server->udp_host().port()), static_cast<unsigned>(_server->websocket_host().port()));

    if (!launch.metrics_listen.empty()) {
        _metrics = std::make_unique<Server_Metrics>([this] { return _metric_figures(); });
        // A failed listen drops the metrics, so that game_frame and the tick callbacks skip them.
        if (!_metrics->listen(launch.metrics_listen)) _metrics.reset();
    }

    // Under Agones the orchestrator learns that the server takes players, and watches its health.
    if (const std::optional<uint16_t> sdk_port = Server_Agones::port_from_environment()) {
        _agones = std::make_unique<Server_Agones>(*sdk_port);
        // Ready is asked for only here, after both transports are listening.
        _agones->ready();
    }
}

bool Server_ExecutionHead::_serving_both_transports(uint16_t port) {
    // Native clients join over UDP and browsers over WebSocket on the same announced port: a
    // server that holds only one of them would turn half of its players away while it looks
    // healthy, so it stops instead and names the port.
    const bool udp = _server->udp_host().has_host();
    const bool websocket = _server->websocket_host().is_listening();
    if (udp && websocket) return true;
    // Example: UDP bound but WebSocket not gives "TCP (WebSocket)".
    const char* missing = !udp && !websocket ? "UDP and TCP" : (!udp ? "UDP" : "TCP (WebSocket)");
    kv_print("[SERVER]: ERROR: cannot listen on port %u (%s): another program may be using it; set a free "
             "\"port\" in \"hostSettings\" of the launch configuration\n",
             static_cast<unsigned>(port), missing);
    kv_stall(LISTEN_FAILED_EXIT_CODE, "match server could not listen on port " + std::to_string(port));
    return false;
}

namespace {

// Counts 0 when the current game mode is not the arena.
int64_t games_ended() {
    const auto* arena = dynamic_cast<const GameMode_Arena*>(Sim_WorldSpace::get_game_mode());
    return arena ? arena->get_games_ended() : 0;
}

}  // namespace

void Server_ExecutionHead::game_frame() {
    if (_session) _session->frame_step();
    if (_agones) _agones_frame();
    if (_metrics) _metrics->frame_step();
}

void Server_ExecutionHead::_agones_frame() {
    // Once a game has ended, this runs every frame; each call only raises the same wanted flag,
    // and Server_Agones sends Shutdown until the SDK takes it.
    if (fetch_launch_config().one_game_per_server && games_ended() > 0) _agones->shutdown();
    _agones->frame_step();
}

Server_MetricFigures Server_ExecutionHead::_metric_figures() const {
    Server_MetricFigures figures;
    figures.udp = _server->udp_host().stats();
    figures.websocket = _server->websocket_host().stats();
    // A slot counts as a peer only while it holds a non-zero peer id.
    for (const KelNet_Host_UDP::Slot& slot : _server->udp_host().slots()) figures.udp_peers += slot.peer_id != 0;
    figures.websocket_peers = _server->websocket_host().peers().size();
    figures.human_players = player_count(false);
    figures.computer_players = player_count(true);
    figures.snapshots_sent = _server->snapshots_sent();
    figures.games_played = games_ended();
    return figures;
}

void Server_ExecutionHead::game_tick() {
    // The start time is taken only when metrics exist, and observe_tick then measures from here to
    // after the broadcast.
    if (_metrics) _tick_start = std::chrono::steady_clock::now();
    Sim_WorldSpace::pre_tick(FIXED_STEP);
    if (_server) _server->receive();
}

void Server_ExecutionHead::game_post_tick() {
    Sim_WorldSpace::post_tick();
    if (!_server) return;
    _server->broadcast();
    // Copied each tick because _server is gone by the time game_shutdown prints it.
    _largest_send_queue = _server->largest_send_queue_seen();
    if (_metrics)
        _metrics->observe_tick(std::chrono::duration<double>(std::chrono::steady_clock::now() - _tick_start).count());
}

void Server_ExecutionHead::game_shutdown() {
    // Nulled first, so that the tick callbacks, which check _server, never reach the freed object.
    _server = nullptr;  // already freed with the tree
    _agones.reset();
    _metrics.reset();
    Sim_WorldSpace::shutdown();
    // The session is shut down after the simulation, whose game mode was given the session's
    // game_mode_session.
    if (_session) _session->shutdown();
    _session.reset();
    // A headless server has no performance window: its statistics go to the log once, at the end.
    kv_print("[SERVER]: statistics at shutdown:\n%s", kv_pfstat_format_report().c_str());
    kv_print("[SERVER]: largest per-client send queue: %zu bytes\n", _largest_send_queue);
    kv_print("game_shutdown()\n");
}
