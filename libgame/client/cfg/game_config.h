// The client's game configuration "cgame.xcf" in the user data directory: video, network,
// interpolation and input settings. Written with the defaults on first start, read once by
// get_game_config and kept for the process.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

class kv_XCFG;

// Key names of the input layer ("KEY_W"), one per action of the character's input record.
struct KD_InputBindings {
    kv_str move_up = "KEY_W";
    kv_str move_down = "KEY_S";
    kv_str move_left = "KEY_A";
    kv_str move_right = "KEY_D";
    kv_str lean_left = "KEY_Q";
    kv_str lean_right = "KEY_E";
    kv_str interact = "KEY_F";
    kv_str sneak = "KEY_LEFT_SHIFT";
    kv_str drop = "KEY_X";
    kv_str reload = "KEY_R";
    kv_str slot1 = "KEY_1";
    kv_str slot2 = "KEY_2";
    kv_str slot3 = "KEY_3";
    kv_str slot4 = "KEY_4";
    kv_str slot5 = "KEY_5";

    bool operator==(const KD_InputBindings&) const = default;
};

inline constexpr const char* KD_DEFAULT_ACCOUNT_SERVICE_URL = "http://127.0.0.1:5000";

struct KD_GameConfig {
    bool loaded = false;  // true once a document has been read
    // videoSettings
    bool vsync_enabled = true;
    bool init_fullscreen = true;
    bool shadows_enabled = false;
    // networkSettings
    bool use_tcp_sockets = false;     // "useTCPSockets": WebSocket instead of UDP
    bool use_secure_sockets = false;  // "useSecureSockets": wss:// for the WebSocket transport
    kv_str account_service_url = KD_DEFAULT_ACCOUNT_SERVICE_URL;  // "accountServiceUrl"
    // simulatorSettings
    uint32_t exp_send_latency = 50;  // render delay of the world renderer, milliseconds
    bool use_past2future_interp = false;
    // "clientPrediction": the own character moves at once (with servers that agree to it)
    bool client_prediction = true;
    // inputSettings
    bool lean_vertical_flip_enabled = false;
    // inputBindings
    KD_InputBindings input_bindings;
    // experiments (read, never written to the default document)
    bool map_editor_enabled = false;

    // Every key present in its section replaces the default; an unloaded document is reported
    // and gives the defaults with loaded = false. A binding naming a key the input layer does
    // not know is reported and keeps its default.
    static KD_GameConfig from_xcfg(const kv_XCFG& p_cfg);

    bool operator==(const KD_GameConfig&) const = default;
};

// The JSON text written on first start: every key of every section except "experiments".
kv_str game_config_default_document();
// "<user data dir>/cgame.xcf"; empty while there is no user data directory.
kv_str game_config_path();
// Writes the default document unless the file exists. False (reported) when it cannot.
bool ensure_game_config_file();
// Ensures the file and reads it, without the cache; an empty file is replaced by the default
// document first.
KD_GameConfig read_game_config();
// The configuration of this process: the first call reads it, later calls return the same value.
const KD_GameConfig& get_game_config();
