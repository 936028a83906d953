/*
 * Runs one connection to a server over a UDP or WebSocket peer. connect_to_host resets
 * per-connection state and starts the peer. update sends clock requests and pings while connected
 * and then services the transport. handle_packet checks each received message and passes it to the
 * sink. World-state deltas and prediction are used only after the server's accept message, and
 * _forget_agreements drops them on every new connection and disconnect. A bad message is dropped
 * and counted, while a bad delta sets _failure, which poll_transport turns into a disconnect after
 * servicing.
 */
#include "libgame/net/client/kelnet_client.h"

#include <algorithm>
#include <cmath>

#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"
#ifndef __EMSCRIPTEN__
#include "libgame/net/client/kelnet_peer_udp.h"
#endif
#include "libgame/net/client/kelnet_peer_websocket.h"
#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_world_delta.h"

namespace {

// Map and weapon asset ids are looked up as file names: nothing that could leave cfg/.
bool is_asset_id(const kv_str& id) {
    // "map_01" passes; "../map", "a.b", an empty id and any id longer than ASSET_ID_MAX fail.
    if (id.empty() || id.size() > KelNet_Client::ASSET_ID_MAX) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Used only for the text of drop reports; ids not listed print as an unknown message.
const char* message_name(uint8_t id) {
    switch (id) {
    case MSG_PEER_ID: return "MSG_PEER_ID";
    case MSG_EFFECT: return "MSG_EFFECT";
    case MSG_WORLD_STATE: return "MSG_WORLD_STATE";
    case MSG_CLOCK_REPLY: return "MSG_CLOCK_REPLY";
    case MSG_PONG: return "MSG_PONG";
    case MSG_WEAPON_ASSET_MAP: return "MSG_WEAPON_ASSET_MAP";
    case MSG_SUB_SERIAL_STATE: return "MSG_SUB_SERIAL_STATE";
    case MSG_LOAD_MAP: return "MSG_LOAD_MAP";
    case MSG_PROXIMITY_CUES: return "MSG_PROXIMITY_CUES";
    case MSG_CONSOLE_RELAY: return "MSG_CONSOLE_RELAY";
    case MSG_DELTA_ACCEPT: return "MSG_DELTA_ACCEPT";
    case MSG_WORLD_DELTA: return "MSG_WORLD_DELTA";
    case MSG_PREDICT_ACCEPT: return "MSG_PREDICT_ACCEPT";
    case MSG_MOVE_STATE: return "MSG_MOVE_STATE";
    case MSG_CLOCK_REPLY_COMPACT: return "MSG_CLOCK_REPLY_COMPACT";
    case MSG_EFFECTS: return "MSG_EFFECTS";
    default: return "an unknown message";
    }
}

// Native builds use UDP unless useTCPSockets is set; secure and ca_path apply only to the
// WebSocket peer.
std::unique_ptr<KelNet_ClientPeer> make_peer(KelNet_ClientLink& link, const KelNet_ClientSettings& settings) {
#ifndef __EMSCRIPTEN__
    if (!settings.useTCPSockets) return std::make_unique<KelNet_Peer_UDP>(link);
#endif
    // A page has no UDP: it speaks WebSocket whatever the settings say.
    auto peer = std::make_unique<KelNet_Peer_WebSocket>(link);
    peer->set_secure(settings.secure, settings.ca_path);
    return peer;
}

}  // namespace

KelNet_Client::KelNet_Client(KelNet_ClientSink& sink, const KelNet_ClientSettings& settings)
    : _sink(sink), _wants_world_deltas(settings.world_deltas), _wants_prediction(settings.prediction) {
    name = "KelNet_Client";
    _peer = make_peer(*this, settings);
    // Taken from the peer's actual type, since a page build gets WebSocket whatever the settings
    // say.
    _uses_websocket = dynamic_cast<KelNet_Peer_WebSocket*>(_peer.get()) != nullptr;
    // The timer counts in MODE_FRAME with CONNECTION_TIMEOUT as its duration, and is put under the
    // tree root rather than under the client.
    _connection_timer = new gm_Timer();
    _connection_timer->mode = gm_Timer::MODE_FRAME;
    _connection_timer->duration = CONNECTION_TIMEOUT;
    _connection_timer->quiet_removal = true;
    if (gm_Object* root = wtree_get_root()) root->add_child(_connection_timer);
}

KelNet_Client::~KelNet_Client() {
    // The tree frees the timer with the root; a client that goes first hands it to the next sweep
    // (it may be torn down within that very pass, so it is not unlinked here).
    if (!wtree_has_object_pointer(_connection_timer)) return;
    if (_connection_timer->parent) _connection_timer->queue_free();
    else delete _connection_timer;
}

// A connected client is disconnected first. Agreements, any stored failure, the clock estimate and
// both accumulators are reset before the peer starts, so nothing from the previous server carries
// over.
void KelNet_Client::connect_to_host(const kv_str& host_name, uint16_t port) {
    if (_client_connected) disconnect();
    _forget_agreements();
    _failure.clear();
    _clock.reset();
    _clock_accumulator = 0.0f;
    _ping_accumulator = 0.0f;
    _peer->connect(host_name, port);
    _host_text = host_name + ":" + std::to_string(port);
}

// Also reached from poll_transport on failure; with the agreements cleared, a late world delta
// finds no decoder.
void KelNet_Client::disconnect() {
    _host_text.clear();
    _forget_agreements();
    connecting = false;
    _client_connected = false;
    // An attempt still under way is given up too, and its timer with it.
    _connection_timer->stop();
    _peer->leave();
}

// Refused when not connected or when the text is longer than CONSOLE_LINE_MAX. The packet is the
// MSG_CONSOLE byte followed by the raw text bytes, with no terminator or length.
void KelNet_Client::console_message(const kv_str& text) {
    KV_FAIL_COND_TRUE(!_client_connected);
    KV_FAIL_COND_TRUE(text.size() > CONSOLE_LINE_MAX);
    PKTByteVector packet{MSG_CONSOLE};
    packet.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    _send(packet);
}

void KelNet_Client::send_input() {
    _peer->send_input();
}

// Both accumulators advance by FIXED_STEP per call, not by elapsed time, so a ping goes out once
// the calls add up to PING_INTERVAL. The transport is serviced whether or not a connection is up.
void KelNet_Client::update() {
    if (_client_connected) {
        _clock_accumulator += FIXED_STEP;
        _ping_accumulator += FIXED_STEP;
        if (_clock_accumulator >= FIXED_STEP) {
            _send_clock(MSG_CLOCK_REQUEST);
            _clock_accumulator = 0.0f;
        }
        if (_ping_accumulator >= PING_INTERVAL) {
            _send_clock(MSG_PING);
            _ping_accumulator = 0.0f;
        }
    }
    poll_transport();
}

// Checked after service, during which received messages may record a failure. It is cleared before
// disconnect, so the next connection starts without one.
void KelNet_Client::poll_transport() {
    _peer->service();
    if (_failure.empty()) return;
    KV_ERROR_AT("[KelNet] closing the connection: " + _failure);
    _failure.clear();
    disconnect();
}

// Only the first reason is kept; later ones before the disconnect are ignored.
void KelNet_Client::_fail_connection(const kv_str& why) {
    if (_failure.empty()) _failure = why;
}

void KelNet_Client::_on_delta_accept(const PKTByteVector& body) {
    // A second accept, or one the settings did not ask for, is dropped and keeps any existing
    // decoder. The body must be exactly one byte equal to KELNET_DELTA_FORMAT.
    if (!_wants_world_deltas || _delta_decoder) return _drop(MSG_DELTA_ACCEPT, "not asked for");
    if (body.size() != 1 || body[0] != KELNET_DELTA_FORMAT) return _drop(MSG_DELTA_ACCEPT, "unknown format");
    _delta_decoder = std::make_unique<KelNet_WorldDeltaDecoder>();
}

void KelNet_Client::_forget_agreements() {
    _delta_decoder.reset();
    _predicting = false;
    // With the sequence back at 0, the next predicted input is numbered 1.
    _input_sequence = 0;
    _drawn_server_time = 0;
    _sent_inputs.clear();
}

void KelNet_Client::_on_predict_accept(const PKTByteVector& body) {
    if (!_wants_prediction || _predicting) return _drop(MSG_PREDICT_ACCEPT, "not asked for");
    if (body.size() != 1 || body[0] != KELNET_PREDICT_FORMAT) return _drop(MSG_PREDICT_ACCEPT, "unknown format");
    _predicting = true;
}

void KelNet_Client::_on_move_state(const PKTByteVector& body) {
    if (!_predicting) return _drop(MSG_MOVE_STATE, "prediction was not agreed");
    KelNet_MoveState state;
    if (!kelnet_decode_move_state(body.data(), body.size(), state)) return _drop(MSG_MOVE_STATE, "malformed state");
    // A state may answer only an input already numbered: with _input_sequence at 5, a state for 6
    // is dropped, while 5 or lower reaches the sink.
    if (state.input_sequence > _input_sequence) return _drop(MSG_MOVE_STATE, "an input that was never sent");
    _sink.on_move_state(state);
}

// Without prediction the base link's message is used. Otherwise each call numbers the current
// input and keeps it in a history capped at INPUT_HISTORY_MAX. It sends up to INPUTS_PER_MESSAGE
// of the newest inputs, newest first. Example: with 3 per message after inputs 1 to 5, the message
// has sequence 5 and carries inputs 5, 4 and 3.
PKTByteVector KelNet_Client::input_message() {
    if (!_predicting) return KelNet_ClientLink::input_message();
    _sent_inputs.push_back({++_input_sequence, _input});
    if (_sent_inputs.size() > INPUT_HISTORY_MAX) _sent_inputs.pop_front();
    KelNet_InputBatch batch;
    batch.sequence = _input_sequence;
    batch.drawn_server_time = _drawn_server_time;
    for (auto it = _sent_inputs.rbegin(); it != _sent_inputs.rend() && batch.inputs.size() < INPUTS_PER_MESSAGE; ++it)
        batch.inputs.push_back(it->input);
    return kelnet_encode_input_batch(batch);
}

// Unlike other messages, an unagreed or refused delta fails the whole connection. Once a failure
// is pending, further deltas are ignored until poll_transport disconnects.
void KelNet_Client::_on_world_delta(const PKTByteVector& body) {
    if (!_failure.empty()) return;
    if (!_delta_decoder) return _fail_connection("a world-state difference that was never agreed on");
    WorldStateRecord state;
    if (const char* refusal = _delta_decoder->decode(body.data(), body.size(), state))
        return _fail_connection(kv_str("a world-state difference was refused: ") + refusal);
    _sink.on_world_state(std::move(state));
}

// Acts only once the timer has run out with no connection made: the peer is aborted and connecting
// cleared.
void KelNet_Client::_process(float) {
    if (!_connection_timer->is_timed_out() || _client_connected) return;
    kv_print("client: connection failed\n");
    _peer->abort();
    connecting = false;
}

// Starts over with the full CONNECTION_TIMEOUT.
void KelNet_Client::restart_connection_timer() { _connection_timer->start(CONNECTION_TIMEOUT); }

// Only the one-shot flags are cleared; movement flags stay for the next input message.
void KelNet_Client::clear_one_shot_inputs() {
    _input.fire = false;
    _input.drop = false;
    _input.reload = false;
    _input.fire_pressed = false;
}

void KelNet_Client::_send(const PKTByteVector& packet) {
    _peer->send(packet);
}

// The id byte is followed by the local clock in milliseconds; the server's echo of this value is
// what _sane_echo later checks.
void KelNet_Client::_send_clock(uint8_t message_id) {
    PKTByteVector packet{message_id};
    pkt_append_i64(packet, kelnet_clock_now_ms());
    _send(packet);
}

// _dropped counts every drop per id, while only the first drop of each id is logged.
void KelNet_Client::_drop(uint8_t message_id, const char* why) {
    ++_dropped[message_id];
    if (_drop_reported[message_id]) return;
    _drop_reported[message_id] = true;
    KV_ERROR_AT(kv_str("[KelNet] dropped ") + message_name(message_id) + " from the server (" + why +
                "); further ones are only counted");
}

// Sent at 1000 ms and answered at 1040 ms gives a round trip of 40. A negative server clock, one
// above CLOCK_MAX_MS, or an echo failing _sane_echo drops the reply and leaves the clock and round
// trip unchanged.
void KelNet_Client::_on_clock_reply(uint8_t message_id, int64_t now, int64_t server_clock, int64_t echoed) {
    if (server_clock < 0 || server_clock > CLOCK_MAX_MS || !_sane_echo(echoed, now))
        return _drop(message_id, "absurd clock");
    _clock.on_clock_reply(now, server_clock, echoed);
    _round_trip_time = static_cast<int32_t>(now - echoed);
}

bool KelNet_Client::_sane_echo(int64_t echoed, int64_t now) const {
    // With now at 5000, an echo of 5200 fails because it claims a send in the future, and so does
    // any echo older than ECHO_MAX_AGE_MS.
    return echoed >= 0 && echoed <= now && now - echoed <= ECHO_MAX_AGE_MS;
}

void KelNet_Client::handle_packet(PKTByteVector& packet) {
    // The first byte is taken off as the id, and the rest is read as the body at offsets from 0.
    const uint8_t id = packet.pop_front();
    const PKTByteVector& body = packet;
    switch (id) {
    case MSG_PEER_ID: {
        uint16_t peer_id = 0;
        if (!body.read_be(0, peer_id)) return _drop(id, "body too short");
        // Kept as a signed 16-bit value, while the sink gets the unsigned value that was read.
        _own_peer_id = static_cast<int16_t>(peer_id);
        _sink.on_peer_id(peer_id);
        return;
    }
    case MSG_EFFECT: {
        EffectRecord effect;
        if (!pkt_decode_record(body, effect)) return _drop(id, "malformed record");
        _sink.on_effect(effect);
        return;
    }
    case MSG_WORLD_STATE: {
        WorldStateRecord state;
        if (!pkt_decode_record(body, state)) return _drop(id, "malformed record");
        _sink.on_world_state(std::move(state));
        return;
    }
    case MSG_DELTA_ACCEPT:
        return _on_delta_accept(body);
    case MSG_WORLD_DELTA:
        return _on_world_delta(body);
    case MSG_PREDICT_ACCEPT:
        return _on_predict_accept(body);
    case MSG_MOVE_STATE:
        return _on_move_state(body);
    case MSG_CLOCK_REPLY: {
        int64_t server_clock = 0, echoed = 0;
        // The server clock is at offset 0 and the echoed send time at offset 8, so a body under 16
        // bytes is dropped.
        if (!body.read_be(0, server_clock) || !body.read_be(8, echoed)) return _drop(id, "body too short");
        return _on_clock_reply(id, kelnet_clock_now_ms(), server_clock, echoed);
    }
    case MSG_CLOCK_REPLY_COMPACT: {
        if (!_predicting) return _drop(id, "prediction was not agreed");
        const int64_t now = kelnet_clock_now_ms();
        int64_t server_clock = 0, echoed = 0;
        // now is read once and used both for decoding and for the reply handler.
        if (!kelnet_decode_compact_clock_reply(body.data(), body.size(), now, server_clock, echoed))
            return _drop(id, "malformed reply");
        return _on_clock_reply(id, now, server_clock, echoed);
    }
    case MSG_EFFECTS: {
        if (!_predicting) return _drop(id, "prediction was not agreed");
        // Those before a malformed one were sent as meant and are shown.
        const bool whole = kelnet_decode_compact_effects(body.data(), body.size(), _compact_effects);
        for (const EffectRecord& effect : _compact_effects) _sink.on_effect(effect);
        if (!whole) _drop(id, "malformed effect");
        return;
    }
    case MSG_PONG: {
        int64_t echoed = 0;
        if (!body.read_be(0, echoed)) return _drop(id, "body too short");
        const int64_t now = kelnet_clock_now_ms();
        if (!_sane_echo(echoed, now)) return _drop(id, "absurd clock");
        _clock.on_pong(now, echoed);
        return;
    }
    case MSG_WEAPON_ASSET_MAP: {
        WeaponAssetMapRecord map;
        if (!pkt_decode_record(body, map)) return _drop(id, "malformed record");
        // The arrays are parallel, the i-th weapon id going with the i-th asset id. A count
        // mismatch, or any id that is not a plain asset name, drops the whole map.
        if (map.weapon_ids.size() != map.asset_ids.size()) return _drop(id, "weapon and asset id counts differ");
        if (!std::all_of(map.asset_ids.begin(), map.asset_ids.end(), is_asset_id)) return _drop(id, "bad asset id");
        _sink.on_weapon_asset_map(map);
        return;
    }
    case MSG_SUB_SERIAL_STATE: {
        SubSerialStateRecord state;
        if (!pkt_decode_record(body, state)) return _drop(id, "malformed record");
        if (state.character_ids.size() != state.held_weapons.size() || state.weapon_ids.size() != state.weapons.size())
            return _drop(id, "parallel arrays differ in length");
        _sink.on_sub_serial_state(state);
        return;
    }
    case MSG_LOAD_MAP: {
        MapIdRecord map;
        if (!pkt_decode_record(body, map)) return _drop(id, "malformed record");
        if (!is_asset_id(map.map_asset_id)) return _drop(id, "bad map id");
        _sink.on_load_map(map.map_asset_id);
        return;
    }
    case MSG_PROXIMITY_CUES: {
        ProximityCueList cues;
        // An empty body is taken as an empty cue list and still goes to the sink.
        if (!body.empty() && !pkt_decode_record(body, cues)) return _drop(id, "malformed record");
        _sink.on_proximity_cues(cues);
        return;
    }
    case MSG_CONSOLE_RELAY: {
        uint32_t user_id = 0;
        if (!body.read_be(0, user_id)) return _drop(id, "body too short");
        // The successful read means the body has at least 4 bytes; the text is everything after
        // the user id and is made printable before it reaches the sink.
        const kv_str text(reinterpret_cast<const char*>(body.data()) + 4, body.size() - 4);
        _sink.on_console_relay(user_id, kv_printable_text(text));
        return;
    }
    default:
        // A newer server's message, or noise: ignored, and counted like a malformed one.
        return _drop(id, "unknown message id");
    }
}
