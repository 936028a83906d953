#include "libgame/net/server/kelnet_server.h"

#include <algorithm>

#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_world_delta.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

constexpr int TICKS_PER_SECOND = 60;

}  // namespace

KelNet_Server::KelNet_Server()
    : _websocket(std::make_unique<KelNet_Host_WebSocket>(*this)), _udp(std::make_unique<KelNet_Host_UDP>(*this)) {
    name = "KelNet_Server";
}

KelNet_Server::~KelNet_Server() {
    _websocket.reset();
    _udp.reset();
}

void KelNet_Server::listen(uint16_t port, size_t clients_per_address, size_t send_queue_bound) {
    kv_NetLimits limits = KelNet_Host_WebSocket::default_limits();
    limits.max_connections_per_address = clients_per_address;
    limits.max_queued_bytes = send_queue_bound;
    _websocket->set_limits(limits);
    _udp->set_send_queue_bound(send_queue_bound);
    if (port != 0) {
        _websocket->listen(port, "0.0.0.0");
        _udp->create(port, KelNet_Host_UDP::SLOT_COUNT, 2, clients_per_address);
        return;
    }
    // The system chooses for UDP and the WebSocket listener takes the same number, so that the
    // one port announced serves both; when TCP cannot have it, the next create gives the number
    // back and takes another. After the last attempt UDP stays alone, as with a fixed port.
    for (int attempt = 0; attempt < PORT_ATTEMPTS; ++attempt) {
        if (!_udp->create(0, KelNet_Host_UDP::SLOT_COUNT, 2, clients_per_address)) return;
        if (_websocket->listen(_udp->port(), "0.0.0.0")) return;
    }
}

size_t KelNet_Server::largest_send_queue_seen() const {
    return std::max(_udp->largest_send_queue_seen(), _websocket->largest_send_queue_seen());
}

void KelNet_Server::receive() {
    _websocket->poll();
    _udp->service();
    _enforce_version_deadline();
    _apply_queued_inputs();
}

// One numbered input a tick for each predicting peer, as its client ran one a fixed step: the
// queue absorbs the jitter of their arrival. With the queue empty (the client's inputs are late)
// the character holds still on its last input, and the acknowledged sequence stays where it was.
void KelNet_Server::_apply_queued_inputs() {
    auto apply = [&](auto& host) {
        _collect_peers(host);
        for (const auto& [peer_id, record] : _pass_peers) {
            if (!record || !record->predicting) continue;
            const KelPeerInputQueue::Entry* entry = record->input_queue.pop();
            Sim_DuvedCharacter* character = record->get_vcc();
            if (character) character->input_starved = !entry && record->applied_input_sequence != 0;
            if (!entry) continue;
            // A record with a non-finite float still takes its turn: the client counts it as run.
            if (character) character->set_input(entry->input);
            record->applied_input_sequence = entry->sequence;
            record->drawn_server_time = entry->drawn_server_time;
        }
    };
    apply(*_udp);
    apply(*_websocket);
}

void KelNet_Server::_enforce_version_deadline() {
    std::unordered_map<uint16_t, uint64_t> waiting;
    auto sweep = [&](auto& host) {
        _collect_peers(host);
        for (const auto& [peer_id, record] : _pass_peers) {
            if (!record || record->version_accepted) continue;
            const auto seen = _awaiting_version.find(peer_id);
            const uint64_t since = seen == _awaiting_version.end() ? _tick : seen->second;
            if (_tick - since < VERSION_DEADLINE_SECONDS * TICKS_PER_SECOND) {
                waiting.emplace(peer_id, since);
                continue;
            }
            kv_print("[SERVER]: closing peer %u: no accepted version within %u seconds\n", static_cast<unsigned>(peer_id),
                     static_cast<unsigned>(VERSION_DEADLINE_SECONDS));
            host.close_peer(peer_id, KelNet_Disconnect::late_version);
        }
    };
    sweep(*_udp);
    sweep(*_websocket);
    _awaiting_version = std::move(waiting);
}

uint16_t KelNet_Server::next_peer_id() {
    // The counter wraps after 65535; ids stay non-zero and are never those of connected peers.
    for (uint32_t tries = 0; tries < 0x10000; ++tries) {
        const uint16_t id = _peer_id_counter++;
        if (id != 0 && !get_peer(id)) return id;
    }
    return 0;
}

MapIdRecord KelNet_Server::map_id() { return MapIdRecord{_map_id}; }
WeaponAssetMapRecord KelNet_Server::weapon_asset_map() { return Sim_WorldSpace::build_weapon_asset_map(); }
SubSerialStateRecord KelNet_Server::full_sub_serial_state() { return Sim_WorldSpace::build_full_sub_serial_state(); }

PKTByteVector KelNet_Server::_proc_incoming_data(KelPeer* peer, PKTByteVector& byte_vec) {
    const uint8_t id = byte_vec.pop_front();
    if (!peer) return {};
    switch (id) {
    case MSG_INPUT: {
        // Nothing a client sends steers the game before its version was accepted; a predicting
        // client steers with numbered inputs only.
        if (!peer->version_accepted || peer->predicting) return {};
        InputRecord record;
        if (!pkt_decode_record(byte_vec.data(), byte_vec.size(), record)) return {};
        if (Sim_DuvedCharacter* character = peer->get_vcc()) character->set_input(record);
        return {};
    }
    case MSG_CLOCK_REQUEST:
    case MSG_PING:
        return _echo(peer, id, byte_vec);
    case MSG_USER_ID: {
        int32_t user_id = 0;
        if (!peer->version_accepted || peer->user_id_taken || !byte_vec.read_be(0, user_id)) return {};
        if (!_account_lookup) {
            set_peer_user_id(peer->peer_id, user_id);
            return {};
        }
        if (claim_peer_user_id(peer->peer_id, user_id)) _account_lookup->request_user(peer->peer_id, user_id);
        return {};
    }
    case MSG_VERSION: {
        PKTByteVector reply = _proc_version(byte_vec);
        if (reply.empty()) peer->version_accepted = true;
        return reply;
    }
    case MSG_DELTA_REQUEST:
        // Asked once, after the version; a format this server does not know leaves the client
        // on full world states, which it understands as well.
        if (!peer->version_accepted || peer->world_delta || byte_vec.size() != 1 || byte_vec[0] != KELNET_DELTA_FORMAT)
            return {};
        peer->world_delta = std::make_shared<KelNet_WorldDeltaEncoder>();
        return PKTByteVector{MSG_DELTA_ACCEPT, KELNET_DELTA_FORMAT};
    case MSG_PREDICT_REQUEST:
        // As for differences: once, after the version, in a format this server knows.
        if (!peer->version_accepted || peer->predicting || byte_vec.size() != 1 || byte_vec[0] != KELNET_PREDICT_FORMAT)
            return {};
        peer->predicting = true;
        return PKTByteVector{MSG_PREDICT_ACCEPT, KELNET_PREDICT_FORMAT};
    case MSG_INPUT_SEQ:
        if (peer->predicting) _queue_inputs(peer, byte_vec);
        return {};
    case MSG_CONSOLE:
        // Lines of clients whose version was not accepted and lines beyond the per-second
        // quota are dropped before anything else: the relay reaches every client.
        if (!peer->version_accepted) return {};
        if (!_take_quota(peer->console_quota, CONSOLE_LINES_PER_SECOND, 1) || byte_vec.size() > CONSOLE_LINE_MAX) {
            if (_first_drop(peer->console_quota))
                kv_print("[SERVER]: dropping console lines of peer %u: longer than %u bytes or more than %d a second\n",
                         static_cast<unsigned>(peer->peer_id), static_cast<unsigned>(CONSOLE_LINE_MAX),
                         CONSOLE_LINES_PER_SECOND);
            return {};
        }
        KV_FAIL_COND_TRUE_V(byte_vec.size() < 1, PKTByteVector());
        _relay_console_line(peer, byte_vec);
        return {};
    default:
        return {};
    }
}

// Each input of the batch that is newer than every one seen before is queued, oldest first, so
// that the repeats of a batch are applied once. The drawn time only moves forward and never
// past the server clock: a client cannot ask for a rewind beyond what it waited.
void KelNet_Server::_queue_inputs(KelPeer* peer, const PKTByteVector& body) {
    if (!kelnet_decode_input_batch(body.data(), body.size(), _input_batch)) return;
    if (_input_batch.drawn_server_time <= kelnet_clock_now_ms() &&
        _input_batch.drawn_server_time > peer->newest_drawn_server_time)
        peer->newest_drawn_server_time = _input_batch.drawn_server_time;
    for (size_t i = _input_batch.inputs.size(); i-- > 0;) {
        // inputs[i] has sequence - i; none has a sequence below 1.
        if (i >= _input_batch.sequence) continue;
        bool dropped = false;
        peer->input_queue.push(_input_batch.sequence - static_cast<uint32_t>(i), peer->newest_drawn_server_time,
                               _input_batch.inputs[i], dropped);
        if (dropped && !peer->input_drop_reported) {
            peer->input_drop_reported = true;
            kv_print("[SERVER]: dropping the oldest inputs of peer %u: more than %zu wait for their tick\n",
                     static_cast<unsigned>(peer->peer_id), KelPeerInputQueue::CAPACITY);
        }
    }
}

PKTByteVector KelNet_Server::_proc_version(const PKTByteVector& body) {
    if (body.size() != 6) {
        kv_print("Disconnecting client due to corrupt version packet (most due likely client/server version mismatch)\n");
        return PKTByteVector{MSG_REJECT};
    }
    uint16_t major = 0, minor = 0, patch = 0;
    body.read_be(0, major);
    body.read_be(2, minor);
    body.read_be(4, patch);
    if (major > MIN_ACCEPTED_MAJOR && patch > MIN_ACCEPTED_PATCH) return {};
    kv_print("Disconnecting client due to outdated version: (%d,%d,%d)\n", major, minor, patch);
    return PKTByteVector{MSG_REJECT};
}

// A clock request is answered with the server clock and the echoed client clock, a ping with the
// echoed clock alone.
PKTByteVector KelNet_Server::_echo(KelPeer* peer, uint8_t request, const PKTByteVector& body) {
    int64_t client_clock = 0;
    if (!body.read_be(0, client_clock)) return {};
    const bool clock = request == MSG_CLOCK_REQUEST;
    KelPeerQuota& quota = clock ? peer->clock_quota : peer->ping_quota;
    const uint32_t limit = clock ? CLOCK_REQUESTS_PER_WINDOW : PINGS_PER_WINDOW;
    if (!_take_quota(quota, limit, ECHO_WINDOW_SECONDS)) {
        if (_first_drop(quota))
            kv_print("[SERVER]: dropping %s of peer %u: more than %u in %d seconds\n", clock ? "clock requests" : "pings",
                     static_cast<unsigned>(peer->peer_id), static_cast<unsigned>(limit), ECHO_WINDOW_SECONDS);
        return {};
    }
    if (clock && peer->predicting) return kelnet_encode_compact_clock_reply(kelnet_clock_now_ms(), client_clock);
    PKTByteVector reply{clock ? MSG_CLOCK_REPLY : MSG_PONG};
    if (clock) pkt_append_i64(reply, kelnet_clock_now_ms());
    pkt_append_i64(reply, client_clock);
    return reply;
}

bool KelNet_Server::_take_quota(KelPeerQuota& quota, uint32_t limit, int window_seconds) const {
    if (_tick - quota.window_start >= static_cast<uint64_t>(window_seconds) * TICKS_PER_SECOND) {
        quota.window_start = _tick;
        quota.used = 0;
    }
    if (quota.used >= limit) return false;
    ++quota.used;
    return true;
}

// Drops are reported once per peer and kind, so that a flood of requests cannot flood the log as well.
bool KelNet_Server::_first_drop(KelPeerQuota& quota) {
    if (quota.drop_reported) return false;
    quota.drop_reported = true;
    return true;
}

void KelNet_Server::_relay_console_line(const KelPeer* peer, const PKTByteVector& line) {
    PKTByteVector relay{MSG_CONSOLE_RELAY};
    pkt_append_u32(relay, static_cast<uint32_t>(peer->user_id));
    static constexpr char PREFIX[] = "[SERVER]:";
    relay.append(reinterpret_cast<const uint8_t*>(PREFIX), sizeof(PREFIX) - 1);
    relay.append(line);
    _send_to_all(relay);
}

void KelNet_Server::_send_to_all(const PKTByteVector& packet) {
    _websocket->broadcast(packet);
    _udp->broadcast(packet);
}

void KelNet_Server::broadcast() {
    ++_tick;
    const std::vector<EffectRecord> broadcasts = take_broadcast_effects();
    const std::vector<EffectRecord> targeted = take_targeted_effects();
    _broadcast_messages.clear();
    for (const EffectRecord& effect : broadcasts)
        if (pkt_effect_is_written(effect.kind) && _encoder.encode(MSG_EFFECT, effect, _message))
            _broadcast_messages.push_back(_message);
    _effect_pass(*_websocket, broadcasts, targeted);
    _effect_pass(*_udp, broadcasts, targeted);

    // Nothing in the world changes between the two passes, so what they share is built once.
    const SubSerialStateRecord delta = Sim_WorldSpace::build_delta_sub_serial_state();
    _send_delta = (!delta.character_ids.empty() || !delta.weapon_ids.empty()) &&
                  _encoder.encode(MSG_SUB_SERIAL_STATE, delta, _delta_message);
    _send_asset_map = Sim_WorldSpace::get_weapons_changed() &&
                      _encoder.encode(MSG_WEAPON_ASSET_MAP, Sim_WorldSpace::build_weapon_asset_map(), _asset_map_message);
    _snapshot_pass(*_websocket, "encode_world_state__TCP");
    _snapshot_pass(*_udp, "encode_world_state__UDP");

    // Every viewer's snapshot has added its cues by now, whichever transport the viewer uses.
    _cue_pass(*_websocket);
    _cue_pass(*_udp);
    // Characters without a client of their own (computer players) gather cues as well.
    for (const auto& [id, character] : Sim_WorldSpace::get_character_table()) character->proximity_cues.clear();
    Sim_WorldSpace::clear_weapons_changed();
}

void KelNet_Server::_collect_peers(const KelNet_Host_UDP& host) {
    _pass_peers.clear();
    for (const KelNet_Host_UDP::Slot& slot : host.slots())
        if (slot.peer && slot.peer_id != 0) _pass_peers.emplace_back(slot.peer_id, slot.record);
}

void KelNet_Server::_collect_peers(const KelNet_Host_WebSocket& host) {
    _pass_peers.clear();
    for (const auto& [peer_id, info] : host.peers())
        if (peer_id != 0) _pass_peers.emplace_back(peer_id, info.record);
}

template <typename Host>
void KelNet_Server::_snapshot_pass(Host& host, const char* statistic) {
    kv_pfstat_class_mark_in("Sim_WorldSpace", statistic);
    _collect_peers(host);
    for (const auto& [peer_id, record] : _pass_peers) {
        const WorldStateRecord state = Sim_WorldSpace::encode_world_state(peer_id);
        bool sent = false;
        if (record && record->world_delta) {
            record->world_delta->encode(state, _message);
            host.send_to(peer_id, _message);
            sent = true;
        } else if (_encoder.encode(MSG_WORLD_STATE, state, _message)) {
            host.send_to(peer_id, _message);
            sent = true;
        }
        _snapshots_sent += sent;
        // The own character's state follows its world state (a spectator's too: it is its own).
        Sim_DuvedCharacter* character = record && record->predicting ? record->get_vcc() : nullptr;
        if (sent && character) {
            const KelNet_MoveState move = character->get_move_state(record->applied_input_sequence);
            if (kelnet_move_state_due(move, record->move_state_sent, _tick - record->move_state_sent_tick)) {
                _send_move_state(host, peer_id, kelnet_encode_move_state(move));
                record->move_state_sent = move;
                record->move_state_sent_tick = _tick;
            }
        }
        if (_send_asset_map) host.send_to(peer_id, _asset_map_message);
        if (_send_delta) host.send_to(peer_id, _delta_message);
    }
    kv_pfstat_class_mark_out("Sim_WorldSpace", statistic);
}

// A newer one replaces a lost move state, so UDP does not resend it, and it does not wait behind
// a lost world state or effect being resent: the client takes the newest by its input sequence.
void KelNet_Server::_send_move_state(KelNet_Host_UDP& host, uint16_t peer_id, const PKTByteVector& packet) {
    host.send_to(peer_id, packet, KelNet_UDPDelivery::unsequenced);
}

void KelNet_Server::_send_move_state(KelNet_Host_WebSocket& host, uint16_t peer_id, const PKTByteVector& packet) {
    host.send_to(peer_id, packet);
}

template <typename Host>
void KelNet_Server::_effect_pass(Host& host, const std::vector<EffectRecord>& broadcasts,
                                 const std::vector<EffectRecord>& targeted) {
    bool (*const compact)(const KelPeer*) = [](const KelPeer* record) { return record && record->predicting; };
    for (const PKTByteVector& message : _broadcast_messages) host.broadcast(message, compact);
    _collect_peers(host);
    for (const EffectRecord& effect : targeted) {
        const auto peer = std::find_if(_pass_peers.begin(), _pass_peers.end(),
                                       [&](const auto& entry) { return entry.first == static_cast<uint16_t>(effect.target); });
        if (peer != _pass_peers.end() && !compact(peer->second) && pkt_effect_is_written(effect.kind) &&
            _encoder.encode(MSG_EFFECT, effect, _message))
            host.send_to(peer->first, _message);
    }
    for (const auto& entry : _pass_peers) {
        if (!compact(entry.second)) continue;
        const uint16_t peer_id = entry.first;  // a structured binding cannot be captured by every compiler
        _message = PKTByteVector{MSG_EFFECTS};
        const auto add = [&](const EffectRecord& effect) {
            const size_t size = kelnet_compact_effect_size(effect);
            if (1 + size > KELNET_MAX_PACKET) return;  // too large for any packet, as for MSG_EFFECT
            if (_message.size() + size > KELNET_MAX_PACKET) {
                host.send_to(peer_id, _message);
                _message = PKTByteVector{MSG_EFFECTS};
            }
            kelnet_append_compact_effect(_message, effect);
        };
        for (const EffectRecord& effect : broadcasts) add(effect);
        for (const EffectRecord& effect : targeted)
            if (static_cast<uint16_t>(effect.target) == peer_id) add(effect);
        if (_message.size() > 1) host.send_to(peer_id, _message);
    }
}

// Each peer with a character is sent the cues gathered for it this tick (one byte when none).
template <typename Host>
void KelNet_Server::_cue_pass(Host& host) {
    _collect_peers(host);
    for (const auto& [peer_id, record] : _pass_peers) {
        Sim_DuvedCharacter* character = record ? record->get_vcc() : nullptr;
        if (!character) continue;
        if (character->proximity_cues.empty()) {
            host.send_to(peer_id, _empty_cue_packet);
            continue;
        }
        // A swap rather than a move: both lists keep their storage for the next tick.
        _cues.cues.swap(character->proximity_cues);
        if (_encoder.encode(MSG_PROXIMITY_CUES, _cues, _message)) host.send_to(peer_id, _message);
        _cues.cues.clear();
    }
}
