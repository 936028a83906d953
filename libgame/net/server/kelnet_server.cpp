#include "libgame/net/server/kelnet_server.h"

#include <chrono>

#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

constexpr int TICKS_PER_SECOND = 60;

int64_t server_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

KelNet_Server::KelNet_Server()
    : _websocket(std::make_unique<KelNet_Host_WebSocket>(*this)), _udp(std::make_unique<KelNet_Host_UDP>(*this)) {
    name = "KelNet_Server";
}

KelNet_Server::~KelNet_Server() {
    _websocket.reset();
    _udp.reset();
}

void KelNet_Server::listen(uint16_t port, size_t clients_per_address) {
    kv_NetLimits limits = KelNet_Host_WebSocket::default_limits();
    limits.max_connections_per_address = clients_per_address;
    _websocket->set_limits(limits);
    _websocket->listen(port, "0.0.0.0");
    _udp->create(port, KelNet_Host_UDP::SLOT_COUNT, 2, clients_per_address);
}

void KelNet_Server::receive() {
    _websocket->poll();
    _udp->service();
    _enforce_version_deadline();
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
            host.close_peer(peer_id);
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
        // Nothing a client sends steers the game before its version was accepted.
        if (!peer->version_accepted) return {};
        InputRecord record;
        if (!pkt_decode_record(byte_vec.data(), byte_vec.size(), record)) return {};
        if (Sim_DuvedCharacter* character = peer->get_vcc()) character->set_input(record);
        return {};
    }
    case MSG_CLOCK_REQUEST: {
        int64_t client_clock = 0;
        if (!byte_vec.read_be(0, client_clock)) return {};
        PKTByteVector reply{MSG_CLOCK_REPLY};
        pkt_append_i64(reply, server_clock_ms());
        pkt_append_i64(reply, client_clock);
        return reply;
    }
    case MSG_PING: {
        int64_t client_clock = 0;
        if (!byte_vec.read_be(0, client_clock)) return {};
        PKTByteVector reply{MSG_PONG};
        pkt_append_i64(reply, client_clock);
        return reply;
    }
    case MSG_USER_ID: {
        int32_t user_id = 0;
        if (!peer->version_accepted || peer->user_id_taken || !byte_vec.read_be(0, user_id)) return {};
        set_peer_user_id(peer->peer_id, user_id);
        if (_account_lookup) _account_lookup->request_user(user_id);
        return {};
    }
    case MSG_VERSION: {
        PKTByteVector reply = _proc_version(byte_vec);
        if (reply.empty()) peer->version_accepted = true;
        return reply;
    }
    case MSG_CONSOLE:
        // Lines of clients whose version was not accepted and lines beyond the per-second
        // quota are dropped before anything else: the relay reaches every client.
        if (!peer->version_accepted) return {};
        if (!_take_console_quota(peer) || byte_vec.size() > CONSOLE_LINE_MAX) {
            _report_console_drop(peer);
            return {};
        }
        KV_FAIL_COND_TRUE_V(byte_vec.size() < 1, PKTByteVector());
        _relay_console_line(peer, byte_vec);
        return {};
    default:
        return {};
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

bool KelNet_Server::_take_console_quota(KelPeer* peer) {
    if (_tick - peer->console_window_start >= TICKS_PER_SECOND) {
        peer->console_window_start = _tick;
        peer->console_lines = 0;
    }
    if (peer->console_lines >= CONSOLE_LINES_PER_SECOND) return false;
    ++peer->console_lines;
    return true;
}

// Once per peer, so that a flood of lines cannot flood the log as well.
void KelNet_Server::_report_console_drop(KelPeer* peer) {
    if (peer->console_drop_reported) return;
    peer->console_drop_reported = true;
    kv_print("[SERVER]: dropping console lines of peer %u: longer than %u bytes or more than %d a second\n",
             static_cast<unsigned>(peer->peer_id), static_cast<unsigned>(CONSOLE_LINE_MAX), CONSOLE_LINES_PER_SECOND);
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

// A peer id lives on one transport; the other knows no such peer and sends nothing.
void KelNet_Server::_send_to_peer(uint16_t peer_id, const PKTByteVector& packet) {
    _websocket->send_to(peer_id, packet);
    _udp->send_to(peer_id, packet);
}

void KelNet_Server::broadcast() {
    ++_tick;
    for (const EffectRecord& effect : take_broadcast_effects())
        _send_to_all(kelnet_message(MSG_EFFECT, pkt_encode_record(effect)));
    for (const EffectRecord& effect : take_targeted_effects())
        _send_to_peer(static_cast<uint16_t>(effect.target), kelnet_message(MSG_EFFECT, pkt_encode_record(effect)));

    _snapshot_pass(*_websocket, "encode_world_state__TCP");
    _snapshot_pass(*_udp, "encode_world_state__UDP");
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

    const SubSerialStateRecord delta = Sim_WorldSpace::build_delta_sub_serial_state();
    const bool send_delta = !delta.character_ids.empty() || !delta.weapon_ids.empty();
    const PKTByteVector delta_message =
        send_delta ? kelnet_message(MSG_SUB_SERIAL_STATE, pkt_encode_record(delta)) : PKTByteVector();
    const bool weapons_changed = Sim_WorldSpace::get_weapons_changed();
    const PKTByteVector asset_map_message =
        weapons_changed ? kelnet_message(MSG_WEAPON_ASSET_MAP, pkt_encode_record(Sim_WorldSpace::build_weapon_asset_map()))
                        : PKTByteVector();

    for (const auto& [peer_id, record] : _pass_peers) {
        host.send_to(peer_id, kelnet_message(MSG_WORLD_STATE, pkt_encode_record(Sim_WorldSpace::encode_world_state(peer_id))));
        if (weapons_changed) host.send_to(peer_id, asset_map_message);
        if (send_delta) host.send_to(peer_id, delta_message);
    }
    for (const auto& [peer_id, record] : _pass_peers) {
        Sim_DuvedCharacter* character = record ? record->get_vcc() : nullptr;
        if (!character) continue;
        const ProximityCueList cues = character->take_proximity_cues();
        host.send_to(peer_id, cues.cues.empty() ? _empty_cue_packet
                                                : kelnet_message(MSG_PROXIMITY_CUES, pkt_encode_record(cues)));
    }
    kv_pfstat_class_mark_out("Sim_WorldSpace", statistic);
}
