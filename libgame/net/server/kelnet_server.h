// The dedicated server's network endpoint: owns the transports on one port number, hands out
// peer ids, interprets every client packet, and after each simulation tick sends the queued
// effects and every client its own snapshot. A tree object under the root; the server head
// calls receive() and broadcast() from its tick operations.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavel/gm_object.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/server/kelnet_host_udp.h"
#include "libgame/net/server/kelnet_host_websocket.h"
#include "libgame/net/server/kelnet_server_link.h"

// The account service's user lookup, started for every user id a peer claims (none on a LAN
// server). Its answer confirms or releases the peer's claim (kelnet_peer_db).
class KelNet_AccountLookup {
public:
    virtual ~KelNet_AccountLookup() = default;
    virtual void request_user(uint16_t peer_id, int32_t user_id) = 0;
};

class KelNet_Server : public gm_Object, public KelNet_ServerLink {
public:
    // A console line is at most this long, and a peer gets this many relayed per second.
    static constexpr size_t CONSOLE_LINE_MAX = 512;
    static constexpr int CONSOLE_LINES_PER_SECOND = 8;
    // Echo requests each cost a reliable reply, so each has a quota per window of this many
    // seconds, well above what an honest client sends (a clock request every fixed step, two
    // pings a second) with room for the backlog that a few seconds of a stalled link deliver at once.
    static constexpr int ECHO_WINDOW_SECONDS = 5;
    static constexpr uint32_t CLOCK_REQUESTS_PER_WINDOW = 2 * 60 * ECHO_WINDOW_SECONDS;
    static constexpr uint32_t PINGS_PER_WINDOW = 24 * ECHO_WINDOW_SECONDS;
    static constexpr uint16_t MIN_ACCEPTED_MAJOR = 2025;  // accepted: major above this
    static constexpr uint16_t MIN_ACCEPTED_PATCH = 105;   // and patch above this
    // A client is closed when no version of it was accepted this long after it joined: it
    // would otherwise hold a slot for as long as it keeps its connection open.
    static constexpr uint64_t VERSION_DEADLINE_SECONDS = 10;

    KelNet_Server();
    ~KelNet_Server() override;

    // Port 0 lets the system choose a number that both transports can take; this many numbers
    // are tried before the server goes on with UDP alone.
    static constexpr int PORT_ATTEMPTS = 16;

    // Both transports on the same port number; a transport that cannot start is reported
    // by itself and the server goes on with the other. One address holds at most
    // `clients_per_address` of each transport's connections, and a client with more than
    // `send_queue_bound` bytes waiting to be sent to it is let go.
    void listen(uint16_t port, size_t clients_per_address = KelNet_Host_UDP::SLOT_COUNT,
                size_t send_queue_bound = KELNET_DEFAULT_SEND_QUEUE_BOUND);
    // Polls the transports once (never blocks), then hands each predicting peer's character
    // its next numbered input: the head calls this after the pre-tick, before the fixed step.
    void receive();
    // Effects first, then each transport's snapshot pass, then every peer's proximity cues;
    // clears the world's weapons-changed flag and every character's cues.
    void broadcast();
    // The most bytes ever waiting to be sent to one client, over either transport.
    size_t largest_send_queue_seen() const;
    // World states sent to clients (whole or as differences) since the server started.
    uint64_t snapshots_sent() const { return _snapshots_sent; }

    void set_map_id(const kv_str& map_id) { _map_id = map_id; }
    void set_account_lookup(KelNet_AccountLookup* lookup) { _account_lookup = lookup; }
    KelNet_Host_UDP& udp_host() { return *_udp; }
    KelNet_Host_WebSocket& websocket_host() { return *_websocket; }

    // KelNet_ServerLink
    uint16_t next_peer_id() override;
    PKTByteVector _proc_incoming_data(KelPeer* peer, PKTByteVector& byte_vec) override;
    MapIdRecord map_id() override;
    WeaponAssetMapRecord weapon_asset_map() override;
    SubSerialStateRecord full_sub_serial_state() override;

private:
    PKTByteVector _proc_version(const PKTByteVector& body);
    void _relay_console_line(const KelPeer* peer, const PKTByteVector& line);
    void _send_to_all(const PKTByteVector& packet);
    // One transport's snapshot pass over its registered peers (id and record).
    template <typename Host>
    void _snapshot_pass(Host& host, const char* statistic);
    template <typename Host>
    void _cue_pass(Host& host);
    // One transport's effects of the tick: the written messages (of the written kinds only) to
    // its peers on the written format, one compact packet (or more when they do not fit) to each
    // predicting peer.
    template <typename Host>
    void _effect_pass(Host& host, const std::vector<EffectRecord>& broadcasts, const std::vector<EffectRecord>& targeted);
    void _collect_peers(const KelNet_Host_UDP& host);
    void _collect_peers(const KelNet_Host_WebSocket& host);
    bool _take_quota(KelPeerQuota& quota, uint32_t limit, int window_seconds) const;
    static bool _first_drop(KelPeerQuota& quota);
    PKTByteVector _echo(KelPeer* peer, uint8_t request, const PKTByteVector& body);
    void _enforce_version_deadline();
    void _queue_inputs(KelPeer* peer, const PKTByteVector& body);
    void _apply_queued_inputs();
    void _send_move_state(KelNet_Host_UDP& host, uint16_t peer_id, const PKTByteVector& packet);
    void _send_move_state(KelNet_Host_WebSocket& host, uint16_t peer_id, const PKTByteVector& packet);

    std::unique_ptr<KelNet_Host_WebSocket> _websocket;
    std::unique_ptr<KelNet_Host_UDP> _udp;
    std::vector<std::pair<uint16_t, KelPeer*>> _pass_peers;  // reused by every snapshot pass
    KelNet_AccountLookup* _account_lookup = nullptr;
    kv_str _map_id;
    uint16_t _peer_id_counter = 1;
    uint64_t _tick = 0;
    uint64_t _snapshots_sent = 0;
    std::unordered_map<uint16_t, uint64_t> _awaiting_version;  // peer id -> tick first seen without one
    const PKTByteVector _empty_cue_packet{MSG_PROXIMITY_CUES};
    // Reused every tick: the messages shared by all peers, the per-peer message and cue list.
    PKTMessageEncoder _encoder;
    PKTByteVector _delta_message;
    PKTByteVector _asset_map_message;
    bool _send_delta = false;
    bool _send_asset_map = false;
    PKTByteVector _message;
    std::vector<PKTByteVector> _broadcast_messages;  // this tick's broadcast effects, encoded once
    ProximityCueList _cues;
    KelNet_InputBatch _input_batch;  // reused by every MSG_INPUT_SEQ
};
