// The dedicated server's launch configuration: server id, port and send bounds, map and game
// mode, the number and level of computer players to start with, the round time limit and the
// web client. Read once from
// "cserver.xcf" (or the file named by "--launch-config") by fetch_launch_config.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"
#include "libgame/net/server/kelnet_server_link.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "libgame/sim2/s2_lag_history.h"

class kv_XCFG;

struct KD_LaunchConfig {
    bool loaded = false;
    int32_t server_id = 0;
    uint16_t port = 8000;
    // UDP slots one address may hold, so that one sender cannot lock every player out.
    int32_t max_clients_per_address = 8;
    // Bytes waiting to be sent to one client before it is let go (a client that acknowledges too
    // slowly would otherwise make the server queue its snapshots for as long as it stays).
    int32_t max_queued_bytes_per_client = static_cast<int32_t>(KELNET_DEFAULT_SEND_QUEUE_BOUND);
    kv_str map_VFS = "m_unnamed04";
    kv_str gmode_VFS = "kd_arena";
    // Computer-player peers created when the server starts, so that one person can try a match.
    int32_t computer_players = 0;
    // How well they play ("computerPlayerLevel"): 0 stands still, 1 to 3 fight, 3 best.
    int32_t computer_player_level = 2;
    // The account service ("accountServiceUrl" in "hostSettings"); empty: a LAN server that
    // keeps results and user ids to itself.
    kv_str account_service_url;
    // How the key test is run: the interpreter and the script it is given.
    kv_str keytest_interpreter = "python3";
    kv_str keytest_script = "server_keytest.py";
    // Under Agones ("oneGamePerServer" in "hostSettings"): the server asks the orchestrator to shut
    // it down once its first game has ended, so that every game gets a fresh server.
    bool one_game_per_server = false;
    // Where Prometheus scrapes the server's figures ("metricsListen" in "hostSettings"):
    // "HOST:PORT" or a port on 127.0.0.1. Empty: no metrics endpoint.
    kv_str metrics_listen;
    // How far back, in milliseconds, a bullet of a client that predicts its own character may be
    // judged against the characters where that client saw them ("lagCompensationMs" in
    // "hostSettings", 0 to KD_MAX_LAG_COMPENSATION_MS; 0 judges every bullet against the present).
    // A client draws about 50 ms behind the server clock and sends its input half a round trip
    // later, so 200 ms covers players up to about 250-300 ms of round trip; a farther player's
    // bullets are judged at the cap, so that nobody is hit long after reaching cover.
    int32_t lag_compensation_ms = 200;
    // Whether the server hands the browser client's files to plain HTTP GETs on its port
    // ("webClient" in "hostSettings"), and the folder they are read from ("webClientFolder";
    // empty: "web" beside the executable).
    bool web_client = false;
    kv_str web_client_folder;
    // Seconds after which a round that nobody won by fighting ends ("roundTimeLimit").
    float round_time_limit = GameMode::DEFAULT_ROUND_TIME_LIMIT;

    // Every key that a document holds replaces the default; an unloaded document is reported
    // and gives the defaults.
    static KD_LaunchConfig from_xcfg(const kv_XCFG& p_cfg);
};

// A bound on a typing slip in the configuration: more than this are not started.
inline constexpr int32_t KD_MAX_COMPUTER_PLAYERS = 64;
inline constexpr int32_t KD_MAX_COMPUTER_PLAYER_LEVEL = 3;
// The server's UDP slot count; a per-address share is kept between 1 and this.
inline constexpr int32_t KD_MAX_CLIENTS_PER_ADDRESS = 32;
// The server keeps no more of the characters' past.
inline constexpr int32_t KD_MAX_LAG_COMPENSATION_MS = Sim_WorldSpace::LAG_HISTORY_MS;
// The per-client send bound is kept between two of the largest packets and 64 MiB (32 clients
// could then hold 2 GiB).
inline constexpr int32_t KD_MIN_QUEUED_BYTES_PER_CLIENT = 2 * static_cast<int32_t>(KELNET_MAX_PACKET);
inline constexpr int32_t KD_MAX_QUEUED_BYTES_PER_CLIENT = 64 * 1024 * 1024;
