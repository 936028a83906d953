// The game client's execution head: the GameAPI implementation of a normal start. It builds the
// client (scripts, sounds, configuration, the menu map, the world renderer, the network client and
// the windows), samples the controls into the input record every frame, and drives the connection
// to a match server. The engine calls its operations; the windows call it as Client_Actions and the
// world renderer hands it the HUD values as Sim_WorldRendererHud.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kavel/kv_gameapi.h"
#include "kavel/kv_types.h"
#include "libgame/client/client_actions.h"
#include "libgame/client/s2_render.h"
#include "libgame/client/ui/client_windows.h"

class gm_Timer;
class KD_Map;
class KelNet_Client;
class Client_NetDispatch;
class Sim_OwnPrediction;
class Client_Session;
struct KD_GameConfig;

// "HOST:PORT" of --connect: a non-empty host before the last colon and a port 1 to 65535.
struct Client_HostPort {
    kv_str host;
    int32_t port = 0;
};
std::optional<Client_HostPort> client_parse_host_port(const kv_str& text);

class Client_ExecutionHead : public GameAPI, public Client_Actions, public Sim_WorldRendererHud {
public:
    static constexpr float CONNECT_DELAY = 1.5f;  // seconds the "Connecting to host..." text shows
    static constexpr float MIGRATE_DELAY = 3.0f;  // the same when switching servers
    static constexpr const char* MENU_MAP = "m_unnamed04";
    static constexpr const char* CONNECTING_TEXT = "Connecting to host...";
    static constexpr const char* MIGRATING_TEXT = "Migrating host...";
    static constexpr const char* FAILED_TEXT = "Connection failed.";
    static constexpr const char* LOST_TEXT = "Connection lost.";
    static constexpr const char* BAD_CONNECT_TEXT = "Bad --connect argument: expected HOST:PORT.";

    Client_ExecutionHead();
    ~Client_ExecutionHead() override;

    // GameAPI
    void game_init() override;
    void game_frame_begin() override;
    void game_frame() override;
    void game_tick() override;
    void game_post_tick() override {}
    // Reports how long the first menu frame and the first frame of a match took to be drawn.
    void game_frame_end() override;
    void game_shutdown() override;

    // Client_Actions
    void request_connection(const kv_str& host, int32_t port) override;
    void disconnect_from_match() override;

    // Sim_WorldRendererHud
    void show_results(const kv_JsonValue& results) override;
    void hide_results() override;
    void show_status_text(const kv_str& text) override;
    void hide_status_text() override;
    void start_progress(float seconds) override;
    void show_health(float health) override;
    void show_watching(const kv_str& name, float next_round_seconds, bool exact) override;
    void hide_watching() override;
    void show_held_weapon(const kv_str& title, int32_t rounds, int32_t magazine_size) override;

    // Called by the network client on the server's map message; the network client checked the id.
    void load_map(const kv_str& asset_id);
    void set_menu_mode(bool on);
    // The engine's console command hook and kv_print hook.
    void console_submit(const kv_str& line);
    void console_print(const kv_str& text);

    // Parts of game_frame_begin, callable on their own.
    void update_window_keys();
    // KEY_F5 in the menu (with "mapEditorEnabled"): the map editor on the menu's map.
    void open_map_editor();
    void sample_input();
    // One line with the mode, the connection, the map, the shots heard, the results and every drawn
    // character's position: what KEY_F9 prints, so that a player or a test can see the state.
    void print_state() const;

    bool is_menu_mode() const { return _menu_mode; }
    bool is_connected() const { return _connected; }
    bool is_fullscreen() const { return _fullscreen; }
    bool has_ui_focus() const { return _ui_focus; }
    bool is_debug_reload_requested() const { return _debug_reload_request; }
    float get_aim_angle() const { return _aim_angle; }
    int8_t get_lean_flip() const { return _lean_flip; }
    const kv_str& get_pending_host() const { return _pending_host; }
    int32_t get_pending_port() const { return _pending_port; }
    const Client_Windows& get_windows() const { return _windows; }
    KelNet_Client* get_client() const { return _client; }
    const Sim_OwnPrediction* get_prediction() const { return _prediction.get(); }
    Sim_WorldRenderer* get_renderer() const { return _renderer.get(); }
    KD_Map* get_map() const { return _map; }
    gm_Timer* get_connection_timer() const { return _connection_timer; }

private:
    // Connects when the delayed request is due; afterwards notices a failed or lost connection.
    void _update_connection();
    void _leave_match();
    // The map of this document id, generated with pictures; false (reported) when it is missing.
    bool _generate_map(const kv_str& asset_id);
    void _connect_from_command_line();
    // --trace-own-motion: a line with the tick and the monotonic clock whenever the own character
    // is drawn somewhere new, and one with the tick whenever the movement keys that went out
    // changed, for measuring how soon a key moves it.
    void _print_own_motion();
    void _print_own_input();
    bool _binding_held(size_t index) const;
    bool _binding_pressed(size_t index) const;

    enum Binding : size_t {
        MOVE_UP, MOVE_DOWN, MOVE_LEFT, MOVE_RIGHT, LEAN_LEFT, LEAN_RIGHT, INTERACT, SNEAK, DROP, RELOAD,
        SLOT1, SLOT2, SLOT3, SLOT4, SLOT5, BINDING_COUNT
    };

    using Clock = std::chrono::steady_clock;
    Clock::time_point _created_at = Clock::now();
    // Since the last connection request and since the request's delay ran out; cleared once the
    // first frame of the match was drawn.
    std::optional<Clock::time_point> _requested_at, _connect_started_at;
    bool _menu_frame_reported = false;

    bool _menu_mode = false;
    bool _connected = false;
    // The network client reported the connection up since the last connect: a drop is "lost".
    bool _link_up = false;
    bool _connect_due = false;
    bool _fullscreen = false;
    bool _ui_focus = false;
    bool _debug_reload_request = false;
    bool _fire_latch = false;
    bool _lean_vertical_flip = false;
    int8_t _lean_flip = 1;
    float _aim_angle = 0.0f;
    kv_str _pending_host;
    int32_t _pending_port = 0;
    std::array<kv_str, BINDING_COUNT> _bindings;
    const KD_GameConfig* _config = nullptr;

    std::unique_ptr<Client_Session> _session;
    std::unique_ptr<Sim_WorldRenderer> _renderer;
    std::unique_ptr<Client_NetDispatch> _dispatch;
    std::unique_ptr<Sim_OwnPrediction> _prediction;
    // A map was generated: its colliders are copied for the prediction once the frame's process
    // pass has placed them.
    bool _prediction_map_due = false;
    bool _trace_own_motion = false;
    std::optional<kv_vec2> _last_own_position;
    std::array<bool, 4> _last_own_moves{};
    uint64_t _ticks = 0;  // fixed steps run
    Client_Windows _windows;
    // Tree objects under the root, which frees them before game_shutdown.
    KelNet_Client* _client = nullptr;
    KD_Map* _map = nullptr;
    gm_Timer* _connection_timer = nullptr;
};
