/*
 * Runs the client: game_init builds the configuration, the account or offline session, the map,
 * the world renderer, the network dispatch, the network client, own-character prediction, the
 * windows and the connection timer. On each frame, game_frame_begin samples keys into the client's
 * input record, game_frame advances prediction, rendering and the session, and game_frame_end
 * rebuilds prediction data from the map when it is due. On each tick, game_tick drives the
 * connection and sends input. request_connection stores a target and starts the timer;
 * _update_connection connects once the timer stops and then watches the link, and _leave_match
 * takes the client back to the menu. A global pointer sends the engine's console hooks to the one
 * head.
 */
#include "libgame/client/client_exec_head.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "kavel/gm_timer.h"
#include "kavel/gm_ui.h"
#include "kavel/gm_xbscript.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_lua.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "kavel/kv_random.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/cfg/game_config.h"
#include "libgame/client/client_config.h"
#include "libgame/client/client_net_dispatch.h"
#include "libgame/client/s2_prediction.h"
#include "libgame/client/client_session.h"
#include "libgame/client/ui/game_result_subwin.h"
#include "libgame/client/ui/gameplay_hud.h"
#include "libgame/client/ui/menu_dock_subwin.h"
#include "libgame/client/ui/server_disconnect_subwin.h"
#include "libgame/client/ui/server_list_subwin.h"
#include "libgame/client/ui/user_info_subwin.h"
#include "libgame/client/ui/user_login_subwin.h"
#include "libgame/client/ui/welcome_dock_subwin.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/tools/kdmpt.h"
#include "libgame/kd_map/tools/kdmpt_editor.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/client/kelnet_client.h"

namespace {

// The engine's hooks are plain functions; they reach the one head through this.
Client_ExecutionHead* g_head = nullptr;

// The hooks do nothing when no head is set, which is the case before construction and after the
// registered head has been destroyed.
void console_submit_hook(const kv_str& line) {
    if (g_head) g_head->console_submit(line);
}

void console_print_hook(const kv_str& text, uint64_t) {
    if (g_head) g_head->console_print(text);
}

// Strips whitespace from both ends; "  $x \n" becomes "$x", and a line of only whitespace becomes
// empty.
kv_str trim(const kv_str& text) {
    const char* space = " \t\n\r\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == kv_str::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::optional<Client_HostPort> client_parse_host_port(const kv_str& text) {
    // Splitting at the last colon lets the host contain colons: "::1:8000" gives host "::1" and
    // port 8000, while ":8000" is refused because the host would be empty.
    const size_t colon = text.rfind(':');
    if (colon == kv_str::npos || colon == 0) return std::nullopt;
    const kv_str port_text = text.substr(colon + 1);
    int32_t port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars must consume the whole text: "80a" stops early, "" and "+80" give no number, so
    // all three are refused.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    // Refuses 0 and any value above 65535; for example "host:70000" is refused.
    if (!KV_IN_RANGE(port, 1, 65535)) return std::nullopt;
    return Client_HostPort{text.substr(0, colon), port};
}

// A newer head takes the pointer; an older head's destructor then leaves the hooks alone.
Client_ExecutionHead::Client_ExecutionHead() { g_head = this; }

Client_ExecutionHead::~Client_ExecutionHead() {
    if (g_head != this) return;
    g_head = nullptr;
    kv_set_print_hook(nullptr);
    kv_set_console_handoff(nullptr);
}

void Client_ExecutionHead::game_init() {
    kv_set_console_handoff(console_submit_hook);
    kv_set_print_hook(console_print_hook);

    kv_lua_exec("KV.log(\"** Welcome to lua! (kv-lua version 2026/5.5.1) **\")");
    kv_lua_run_init_script();

    gm_XBScript cam_shake;
    cam_shake.load("xb_src/cam_shake.xb");

    // Five permutations of 0 to 9 that the player can quote to show which random stream ran.
    std::array<int32_t, 50> public_rand_block{};
    kv_str block_text;
    size_t slot = 0;
    // Five rows of ten values fill exactly the 50 slots; each value is printed on its own as it is
    // drawn and then again in the spaced block.
    for (int row = 0; row < 5; ++row) {
        block_text += "  ";
        for (const int32_t n : kv_random_permutation(10)) {
            public_rand_block[slot++] = n;
            kv_print("%d", n);
            block_text += std::to_string(n) + " ";
        }
        block_text += "\n";
    }
    kv_print("\nYour public rand block:\n\n%s\n", block_text.c_str());

    kv_print("Loading AUX assets...\n");
    kv_aux_load_stream_folder();

    // Points at the process-wide cached configuration, which stays valid for the rest of the
    // process.
    _config = &get_game_config();
    // The command line names another service than the settings, for a local one with its own port.
    const kv_str service_url = kv_get_argument_value("--account-service").value_or(_config->account_service_url);
    if (service_url.empty())
        _session = std::make_unique<Client_OfflineSession>();
    else
        _session = std::make_unique<Client_AccountSession>(service_url);
    const KD_InputBindings& b = _config->input_bindings;
    // The order must follow the index constants (MOVE_UP ... SLOT5) that _binding_held uses;
    // sample_input relies on SLOT1 to SLOT5 being consecutive.
    _bindings = {b.move_up, b.move_down, b.move_left, b.move_right, b.lean_left, b.lean_right, b.interact, b.sneak,
                 b.drop,    b.reload,    b.slot1,     b.slot2,      b.slot3,     b.slot4,      b.slot5};
    _lean_vertical_flip = _config->lean_vertical_flip_enabled;
    if (_config->init_fullscreen) {
        _fullscreen = true;
        kv_wmgr_set_fullscreen(true);
    }

    // The map comes before the renderer's objects in the root, so that it is drawn beneath them.
    // Maps that the player saved with the editor are known too: a server may play one.
    KD_Map::add_user_maps();
    _map = KD_Map::create_map();
    // _generate_map also marks the prediction data for a rebuild at the end of the frame.
    _generate_map(MENU_MAP);

    Sim_WorldRendererSettings render_settings;
    render_settings.exp_send_latency = _config->exp_send_latency;
    render_settings.use_past2future_interp = _config->use_past2future_interp;
    _renderer = std::make_unique<Sim_WorldRenderer>(render_settings);
    _renderer->set_hud(this);
    // The dispatch loads a map the server names through load_map and prints server text to the
    // console with a newline added.
    _dispatch = std::make_unique<Client_NetDispatch>(
        *_renderer, [this](const kv_str& id) { load_map(id); },
        [this](uint32_t, const kv_str& text) { console_print(text + "\n"); });

    KelNet_ClientSettings net_settings;
    net_settings.useTCPSockets = _config->use_tcp_sockets;
    net_settings.secure = _config->use_secure_sockets;
    net_settings.prediction = _config->client_prediction;
    // Held as a raw pointer and added to the window tree below; game_shutdown only drops the
    // pointer.
    _client = new KelNet_Client(*_dispatch, net_settings);
    _prediction = std::make_unique<Sim_OwnPrediction>();
    _prediction_map_due = true;
    // Corrections are counted before reconcile so that the trace prints only when this server
    // state changed the prediction; reconcile replays the inputs still held in the client's sent
    // list.
    _dispatch->set_move_state_handler([this](const KelNet_MoveState& state) {
        const uint64_t corrections = _prediction->counters().corrections;
        _prediction->reconcile(state, _client->sent_inputs());
        if (_trace_own_motion && _prediction->counters().corrections != corrections)
            kv_print("own correction: tick %llu %.3f\n", static_cast<unsigned long long>(_ticks),
                     _prediction->counters().last_error);
    });
    // The renderer reads the same input record that sample_input writes.
    _renderer->set_input_record(&_client->get_input());
    wtree_get_root()->add_child(_client);

    _windows = create_windows(wtree_get_root(), *_session, *this);
    _session->set_server_list_handler(
        [this](const kv_JsonValue& servers, bool open) { _windows.server_list->data_popup(servers, open); });
    set_menu_mode(true);

    // A login the service refused (expired, or a new service) asks for a new one.
    _session->set_login_handler([this] { _windows.login->open = true; });
    // A direct connection needs no account: the login window would only stand in the way.
    const bool direct = kv_has_argument("--connect");
    // A stored token is used only when the file exists and reads as a valid token; the second
    // cache_user_token call returns the string already held.
    if (has_user_token_file() && !cache_user_token().empty())
        _session->authenticate(cache_user_token());
    else if (!direct)
        _windows.login->open = true;

    // The timer's running state decides when a join starts (_update_connection) and whether new
    // requests are ignored (request_connection).
    _connection_timer = new gm_Timer();
    _connection_timer->duration = CONNECT_DELAY;
    _connection_timer->mode = gm_Timer::MODE_FRAME;
    wtree_get_root()->add_child(_connection_timer);

    // The command-line join runs after the timer exists, because request_connection uses it.
    if (direct) _connect_from_command_line();
    _trace_own_motion = kv_has_argument("--trace-own-motion");
}

void Client_ExecutionHead::_connect_from_command_line() {
    const kv_str argument = kv_get_argument_value("--connect").value_or("");
    const std::optional<Client_HostPort> target = client_parse_host_port(argument);
    if (!target) {
        kv_print("client: ERROR: --connect \"%s\" is not HOST:PORT (a host name or address, a colon and a port "
                 "from 1 to 65535), for example --connect 127.0.0.1:8000\n",
                 kv_printable_text(argument).c_str());
        show_status_text(BAD_CONNECT_TEXT);
        return;
    }
    // request_connection starts the timer; stopping it at once lets _update_connection connect on
    // the next tick.
    request_connection(target->host, target->port);
    // Asked for on the command line: the join starts at the first tick instead of after the
    // menu's reading delay ("Connecting to host..." still shows until the link is up).
    _connection_timer->stop();
}

void Client_ExecutionHead::game_frame_begin() {
    update_window_keys();
    sample_input();
}

void Client_ExecutionHead::game_frame() {
    // Prediction moves forward before the renderer reads its position; a client that does not
    // predict passes no position.
    _prediction->frame(kv_get_frame_delta());
    _renderer->set_predicted_position(_client->predicts() ? _prediction->drawn_position() : std::nullopt);
    _renderer->frame_update(kv_get_frame_delta(), _client->get_clock());
    if (_trace_own_motion) _print_own_motion();
    _session->frame_step();
    // The flag is cleared only by a tick with a connected client, so while offline the reload
    // repeats on every frame.
    if (_debug_reload_request) {
        kv_vfs_reload_cfg_assets();
        _renderer->reload_weapon_configurations();
    }
    if (kv_input_key_pressed("KEY_F9")) print_state();
    if (kv_input_key_pressed("KEY_F11")) {
        _fullscreen = !_fullscreen;
        kv_wmgr_set_fullscreen(_fullscreen);
    }
}

void Client_ExecutionHead::_print_own_motion() {
    const Sim_RenderedCharacter* own = _renderer->find_character(_client->get_own_peer_id());
    if (!own || !own->local_player) return;
    // Prints only when the position changed; the first call always prints because no earlier
    // position is stored.
    if (_last_own_position && *_last_own_position == own->position) return;
    _last_own_position = own->position;
    // The time is absolute, counted from the clock's epoch, not from start-up.
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    kv_print("own motion: tick %llu %.1f %.2f %.2f\n", static_cast<unsigned long long>(_ticks), ms, own->position.x,
             own->position.y);
}

void Client_ExecutionHead::_print_own_input() {
    const InputRecord& input = _client->get_input();
    const std::array<bool, 4> moves{input.move_up, input.move_down, input.move_left, input.move_right};
    // Prints only when one of the four movement flags changed since the last print.
    if (moves == _last_own_moves) return;
    _last_own_moves = moves;
    kv_print("own input: tick %llu moves %c%c%c%c\n", static_cast<unsigned long long>(_ticks), moves[0] ? 'U' : '-',
             moves[1] ? 'D' : '-', moves[2] ? 'L' : '-', moves[3] ? 'R' : '-');
}

void Client_ExecutionHead::game_frame_end() {
    // Rebuilt at most once per frame, after any map that load_map or _leave_match generated during
    // the frame.
    if (_prediction_map_due) {
        _prediction_map_due = false;
        _prediction->build(_map);
    }
    const auto ms_since = [](Clock::time_point from) {
        return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    };
    // The start-up time is reported once, on the first frame drawn in menu mode.
    if (_menu_mode && !_menu_frame_reported) {
        _menu_frame_reported = true;
        kv_print("client: first menu frame drawn %.0f ms after start-up\n", ms_since(_created_at));
    }
    // Both timestamps are needed: _connect_started_at is set only when the connection really
    // starts and is reset by each new request, so a join that never began prints nothing; after
    // printing, both are cleared.
    if (!_menu_mode && _requested_at && _connect_started_at) {
        kv_print("client: first match frame drawn %.0f ms after the connection request, %.0f ms after connecting\n",
                 ms_since(*_requested_at), ms_since(*_connect_started_at));
        _requested_at.reset();
        _connect_started_at.reset();
    }
}

void Client_ExecutionHead::update_window_keys() {
    // The performance overlay's fps field is used to show the round-trip time.
    if (_client) kv_pfstat_set_fps_value(_client->get_round_trip_time());
    if (kv_input_key_pressed("KEY_F12")) _windows.server_list->open = !_windows.server_list->open;
    // Escape in the menu closes the server list; in a match it closes the disconnect window first,
    // then user info, and otherwise opens the disconnect window.
    if (kv_input_key_pressed("KEY_ESCAPE")) {
        if (_menu_mode) {
            _windows.server_list->open = false;
        } else if (_windows.disconnect->open) {
            _windows.disconnect->open = false;
        } else if (_windows.user_info->open) {
            _windows.user_info->open = false;
        } else {
            _windows.disconnect->open = true;
        }
    }
    // While any of these windows is open, sample_input leaves fire and fire_pressed untouched.
    _ui_focus = _windows.server_list->open || _windows.disconnect->open || _windows.game_result->open;
    // F5 opens the editor only in the menu and only when the experiments setting allows it.
    if (_menu_mode && kv_input_key_pressed("KEY_F5") && _config->map_editor_enabled) open_map_editor();
}

void Client_ExecutionHead::open_map_editor() {
    KDMPT_Editor* editor = create_editor();
    editor->set_input_record(&_client->get_input());
    editor->load_map(MENU_MAP);
    // The editor's windows take the place of the menu's.
    _windows.login->open = false;
    _windows.server_list->open = false;
    // Reapplying the current mode closes the docks now that an editor exists.
    set_menu_mode(_menu_mode);
}

void Client_ExecutionHead::print_state() const {
    kv_str text = "client: state: menu " + std::to_string(_menu_mode) + ", connected " + std::to_string(_connected) +
                  ", map " + _map->get_asset_id() + ", peer " + std::to_string(_client->get_own_peer_id()) +
                  ", shots " + std::to_string(_dispatch->get_shots_received()) + " (last by " +
                  std::to_string(_dispatch->get_last_shooter()) + "), results " +
                  std::to_string(_windows.game_result->get_results().size()) + ", status \"" +
                  (_windows.status_label->visible ? _windows.status_label->text : kv_str()) + "\", user " +
                  std::to_string(_session->user_id()) + ", servers " +
                  std::to_string(_windows.server_list->get_servers().size()) + ", watching \"" +
                  (_windows.hud->get_watching_label()->visible ? _windows.hud->get_watching_label()->text : kv_str()) +
                  "\", characters";
    // Copied into a std::map so that characters print sorted by id.
    std::map<int16_t, kv_vec2> characters;
    for (const auto& [id, character] : _renderer->get_characters()) characters[id] = character->position;
    for (const auto& [id, at] : characters)
        text += " " + std::to_string(id) + "@" + std::to_string(at.x) + "," + std::to_string(at.y);
    text += "; fps " + std::to_string(kv_get_fps());
    if (const KDMPT_Editor* editor = get_editor()) text += "; " + editor->state_text();
    kv_print("%s\n", text.c_str());
}

bool Client_ExecutionHead::_binding_held(size_t index) const { return kv_input_key_down(_bindings[index]); }

bool Client_ExecutionHead::_binding_pressed(size_t index) const { return kv_input_key_pressed(_bindings[index]); }

void Client_ExecutionHead::sample_input() {
    InputRecord& input = _client->get_input();

    // The vector points from the cursor to the window centre; adding pi to atan2 turns it around,
    // so a cursor straight above the centre (vx 0, vy > 0) gives 3pi/2, that is 270 degrees.
    const kv_vec2 c = kv_wmgr_get_cursor_pos_pixels();
    const kv_vec2 size = kv_wmgr_get_window_size();
    const float vx = size.x / 2 - c.x, vy = size.y / 2 - c.y;
    const float angle = static_cast<float>(std::atan2(vy, vx) + 3.1415927);
    _aim_angle = angle * static_cast<float>(180.0 / 3.1415927);
    _renderer->set_aim_angle(_aim_angle);
    // The aim point is written into the record by the local character's arm model.
    input.aim_angle = _aim_angle + _renderer->get_aim_correction();

    // Gives -1, 0 or +1; holding both lean keys cancels out to 0.
    const int lean = (_binding_held(LEAN_RIGHT) ? 1 : 0) - (_binding_held(LEAN_LEFT) ? 1 : 0);
    if (_lean_vertical_flip) {
        // A dead band of 15% of the half height: at a height of 800, t is 60, so a cursor below y
        // 460 flips the lean, one above 340 restores it, and between the two the last flip holds;
        // releasing the lean resets it to 1.
        const float t = 0.15f * size.y / 2;
        if (lean == 0)
            _lean_flip = 1;
        else if (c.y > size.y / 2 + t)
            _lean_flip = -1;
        else if (c.y < size.y / 2 - t)
            _lean_flip = 1;
    }
    // A lean of -1 is stored as 255 in the unsigned field.
    input.lean = static_cast<uint8_t>(lean * _lean_flip);

    if (!_ui_focus) {
        // _fire_latch sets fire_pressed only on the first sample that sees fire after a sample
        // without it.
        input.fire = kv_input_mouse_button_pressed(MOUSE_BUTTON_LEFT);
        if (!input.fire) {
            _fire_latch = false;
        } else if (!_fire_latch) {
            input.fire_pressed = true;
            _fire_latch = true;
        }
    }

    // The arrow keys always move as well, whatever the bindings are.
    input.move_up = _binding_held(MOVE_UP) || kv_input_key_down("KEY_UP");
    input.move_down = _binding_held(MOVE_DOWN) || kv_input_key_down("KEY_DOWN");
    input.move_left = _binding_held(MOVE_LEFT) || kv_input_key_down("KEY_LEFT");
    input.move_right = _binding_held(MOVE_RIGHT) || kv_input_key_down("KEY_RIGHT");
    input.interact = _binding_held(INTERACT);
    input.sneak = _binding_held(SNEAK);

    // The lowest held slot key wins; when none is held, the previous slot stays.
    for (size_t i = 0; i < 5; ++i) {
        if (_binding_held(SLOT1 + i)) {
            input.weapon_slot = static_cast<int8_t>(i);
            break;
        }
    }
    // Adding 4 instead of subtracting 1 keeps the value non-negative: wheel up from slot 0 gives
    // (0+4)%5 = 4, and wheel down from 4 gives 0.
    if (kv_input_mouse_button_pressed(MOUSE_WHEEL_UP))
        input.weapon_slot = static_cast<int8_t>((input.weapon_slot + 4) % 5);
    else if (kv_input_mouse_button_pressed(MOUSE_WHEEL_DOWN))
        input.weapon_slot = static_cast<int8_t>((input.weapon_slot + 1) % 5);

    // Drop and reload are only ever set to true here, on the frame the key is pressed.
    if (_binding_pressed(DROP)) input.drop = true;
    if (_binding_pressed(RELOAD)) input.reload = true;

    if (kv_input_key_down("KEY_LEFT_CONTROL") && kv_input_key_down("KEY_LEFT_SHIFT") && kv_input_key_pressed("KEY_R"))
        _debug_reload_request = true;
}

void Client_ExecutionHead::game_tick() {
    ++_ticks;
    // The connection state is updated before input is sent, so a join started on this tick sees
    // this tick's send.
    _update_connection();
    _client->set_drawn_server_time(_renderer->get_render_time());
    _client->send_input();
    // Prediction steps with the newest sent input, the same one the renderer receives; the
    // round-trip time is converted from milliseconds to seconds.
    if (_client->predicts() && !_client->sent_inputs().empty()) {
        const KelNet_SentInput& sent = _client->sent_inputs().back();
        _prediction->step(sent);
        _renderer->own_input_sent(sent.input, FIXED_STEP, _prediction->alive(),
                                  static_cast<float>(_client->get_round_trip_time()) / 1000.0f);
    }
    if (_trace_own_motion && _client->is_connected()) _print_own_input();
    // A record went out: the reload request it carried is done.
    if (_client->is_connected()) _debug_reload_request = false;
    _client->update();
}

void Client_ExecutionHead::_update_connection() {
    // A join waits until the timer has stopped, so the status text stays readable for at least the
    // delay.
    if (_connect_due && !_connection_timer->is_running()) {
        _connect_due = false;
        _link_up = false;
        _connect_started_at = Clock::now();
        // The match server looks the player up at the account service by this id (0: nobody).
        _client->set_session_user_id(_session->user_id());
        _client->connect_to_host(_pending_host, static_cast<uint16_t>(_pending_port));
        _pending_host.clear();
        _pending_port = 0;
        // _connected is true from the attempt onward, not only once the link is up; _link_up tells
        // a live link apart from an attempt.
        _connected = true;
        kv_pfstat_set_fps_label(_client->get_host_text());
        return;
    }
    if (!_connected) return;
    if (_client->is_connected()) {
        // The status label is hidden once, on the first tick the link is up.
        if (!_link_up) hide_status_text();
        _link_up = true;
        return;
    }
    if (_client->is_connecting()) return;
    // The network client gave the attempt up, or the server closed the connection.
    const char* text = _link_up ? LOST_TEXT : FAILED_TEXT;
    kv_print("client: %s\n", text);
    disconnect_from_match();
    show_status_text(text);
}

void Client_ExecutionHead::request_connection(const kv_str& host, int32_t port) {
    // While the timer runs, any further request is ignored.
    if (_connection_timer->is_running()) return;
    _pending_host = host;
    _pending_port = port;
    _connect_due = true;
    _requested_at = Clock::now();
    _connect_started_at.reset();
    _windows.status_label->visible = true;
    // When already connected, the current match is left first and the join waits for
    // MIGRATE_DELAY.
    if (_connected) {
        _connection_timer->start(MIGRATE_DELAY);
        _leave_match();
        _windows.status_label->text = MIGRATING_TEXT;
    } else {
        _connection_timer->start(CONNECT_DELAY);
        _windows.status_label->text = CONNECTING_TEXT;
    }
}

void Client_ExecutionHead::disconnect_from_match() {
    // A pending join survives only while its timer still runs; a failure seen in
    // _update_connection (timer stopped) cancels it.
    _connect_due = _connect_due && _connection_timer->is_running();
    _leave_match();
}

void Client_ExecutionHead::_leave_match() {
    _client->disconnect();
    // Back to the menu's own map rather than an empty world.
    _generate_map(MENU_MAP);
    _renderer->clear_world();
    set_menu_mode(true);
    // The label stays visible while a join waits on the timer, so the migrating text remains on
    // screen.
    if (!_connection_timer->is_running()) _windows.status_label->visible = false;
    _windows.game_result->open = false;
    hide_watching();
    _windows.server_list->open = false;
    _windows.disconnect->open = false;
    // Leaving a match asks the session for a fresh server list.
    _session->server_list();
    _connected = false;
    _link_up = false;
    kv_pfstat_set_fps_label("<null>");
    kv_pfstat_set_fps_value(0);
}

void Client_ExecutionHead::set_menu_mode(bool on) {
    _menu_mode = on;
    // The map editor belongs to the menu and stands in the docks' place while it exists.
    KDMPT_Editor* editor = get_editor();
    _windows.menu_dock->open = on && !editor;
    _windows.welcome_dock->open = on && !editor;
    if (editor) editor->set_active(on);
    _windows.hud->visible = !on;
    // The login belongs to the menu: it must not stand over the match.
    if (!on) _windows.login->open = false;
    // Menus always run with vertical sync.
    kv_wmgr_set_vsync(_config->vsync_enabled || on);
}

// A missing asset is reported and returns false with the map left unchanged; on success,
// prediction data is marked for a rebuild.
bool Client_ExecutionHead::_generate_map(const kv_str& asset_id) {
    KV_FAIL_COND_TRUE_V(!kv_vfs_has_cfg_asset(asset_id), false);
    _map->set_config(KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset(asset_id)));
    _map->generate_server_map(true);
    _map->build_solid_shapes();
    _prediction_map_due = true;
    return true;
}

// Menu mode ends only when the map was generated; an unknown map keeps the client in the menu.
void Client_ExecutionHead::load_map(const kv_str& asset_id) {
    if (!_generate_map(asset_id)) {
        kv_print("client: the server's map \"%s\" is not among this client's maps\n",
                 kv_printable_text(asset_id).c_str());
        return;
    }
    set_menu_mode(false);
}

// While connected, every line goes to the server; offline, script mode runs the whole line, a
// leading "$" runs the rest of it, and anything else is only echoed locally.
void Client_ExecutionHead::console_submit(const kv_str& line) {
    if (_connected) {
        _client->console_message(line);
        return;
    }
    const kv_str trimmed = trim(line);
    const bool script_mode = kv_lua_get_script_mode();
    if (script_mode || trimmed.starts_with("$")) {
        std::printf("> %s\n", trimmed.c_str());
        std::fflush(stdout);
        console_add_text("> " + trimmed);
        kv_lua_exec(script_mode ? trimmed : trimmed.substr(1));
        return;
    }
    console_print("[LOCAL]:" + trimmed);
}

void Client_ExecutionHead::console_print(const kv_str& text) {
    console_add_text(text);
    // The "[CONSOLE]:" prefix goes only before text that does not start with a newline; empty text
    // is still added to the console.
    if (!text.empty() && text[0] != '\n') std::fputs("[CONSOLE]:", stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void Client_ExecutionHead::show_results(const kv_JsonValue& results) { _windows.game_result->data_popup(results); }

void Client_ExecutionHead::hide_results() { _windows.game_result->open = false; }

void Client_ExecutionHead::show_status_text(const kv_str& text) {
    _windows.status_label->text = text;
    _windows.status_label->visible = true;
}

void Client_ExecutionHead::hide_status_text() { _windows.status_label->visible = false; }

void Client_ExecutionHead::start_progress(float seconds) { _windows.hud->set_cooldown(seconds); }

void Client_ExecutionHead::show_health(float health) { _windows.hud->set_health(health); }

void Client_ExecutionHead::show_watching(const kv_str& name, float next_round_seconds, bool exact) {
    _windows.hud->set_watching(name, next_round_seconds, exact);
}

void Client_ExecutionHead::hide_watching() { _windows.hud->set_watching("", 0.0f, false); }

void Client_ExecutionHead::show_held_weapon(const kv_str& title, int32_t rounds, int32_t magazine_size) {
    _windows.hud->set_weapon_info(title, rounds, magazine_size);
}

// The hooks are cleared first, so the kv_print at the end goes only to stdout; the owned objects
// are released after that.
void Client_ExecutionHead::game_shutdown() {
    // The tree and every window went before this call; from here on text goes to stdout alone.
    kv_set_print_hook(nullptr);
    kv_set_console_handoff(nullptr);
    _dispatch.reset();
    _prediction.reset();
    _renderer.reset();
    _client = nullptr;
    _map = nullptr;
    _connection_timer = nullptr;
    _windows = {};
    kv_print("game_shutdown()\n");
}
