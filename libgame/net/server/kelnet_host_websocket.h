// The server side of the WebSocket transport: accepts browser-style and game clients on a TCP
// port (optionally TLS), registers each opened connection as a peer with an id from the network
// server, reassembles their framed packets and sends framed messages; when asked, it also hands
// the browser client's files to plain HTTP GETs. Polled by KelNet_Server every fixed tick,
// beside the UDP host.
#pragma once

#include <unordered_map>

#include "kavel/netio/kv_netio.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_server_link.h"
#include "libgame/net/server/kelnet_transport_stats.h"
#include "libgame/net/server/kelnet_web_files.h"

struct KelPeer;

class KelNet_Host_WebSocket {
public:
    struct PeerInfo {
        kv_NetConn* conn = nullptr;
        KelPeer* record = nullptr;
        uint16_t peer_id = 0;
        KelNet_WSReassembly buffer;  // one per connection: partial frames of two clients never mix
        bool incomplete_reported = false;  // a partial frame is reported once per connection
        KelNet_Disconnect close_reason = KelNet_Disconnect::left;  // counted at its close event
    };

    // What a remote end may make the host hold: connections, message size, unsent bytes per
    // connection, and the time from accept to an open WebSocket.
    static kv_NetLimits default_limits();

    explicit KelNet_Host_WebSocket(KelNet_ServerLink& server) : _server(server) {}
    KelNet_Host_WebSocket(const KelNet_Host_WebSocket&) = delete;
    KelNet_Host_WebSocket& operator=(const KelNet_Host_WebSocket&) = delete;
    // Closes every connection without events. Peer records stay in the peer database, as with
    // the UDP host.
    ~KelNet_Host_WebSocket();

    // TLS for connections accepted by the next listen(); the profile is read from
    // `<tls_dir>/cacert.pem`, `privkey.pem` and `fullchain.pem`.
    void set_secure(bool secure, const kv_str& tls_dir = "ssl");
    void set_limits(const kv_NetLimits& limits) { _limits = limits; }
    // A request that is no WebSocket upgrade gets its answer from `files` (null, the default:
    // such a request is closed unanswered). At most WEB_ANSWERS_MAX answers are written at once;
    // beyond, a request gets 503. The files must outlive the host.
    void set_web_files(const KelNet_WebFiles* files) { _web_files = files; }
    static constexpr size_t WEB_ANSWERS_MAX = 8;

    // Drops every registered peer, then listens on `host` and `port` (0: the system chooses).
    // False (reported) when it cannot; the server then runs with UDP only.
    bool listen(uint16_t port, const kv_str& host = "0.0.0.0");
    // Runs ready network work without waiting; events are handled inside.
    void poll();
    void send_to(uint16_t peer_id, const PKTByteVector& packet);
    // To every peer but those `skip` (when given) answers true for.
    void broadcast(const PKTByteVector& packet, bool (*skip)(const KelPeer* record) = nullptr);
    // Closes a registered peer's connection; its close event removes the peer.
    void close_peer(uint16_t peer_id, KelNet_Disconnect reason) { dis_peer(peer_id, reason); }

    bool is_listening() const { return _host_conn != nullptr; }
    // The most bytes ever queued for one connection at once (as the connection counts them).
    size_t largest_send_queue_seen() const { return _largest_queued; }
    uint16_t port() const { return _host_conn ? _host_conn->local_port() : 0; }
    const KelNet_TransportStats& stats() const { return _stats; }
    // For the network server's per-peer snapshot pass: every registered peer.
    const std::unordered_map<uint16_t, PeerInfo>& peers() const { return _peers; }

private:
    void _on_event(const kv_NetEvent& event);
    void _answer_request(kv_NetConn* conn, const kv_NetEvent& request);
    uint16_t _register(kv_NetConn* conn);
    void _proc(PeerInfo& info, const uint8_t* data, size_t size);
    void _proc_incoming_packet(PeerInfo& info, PKTByteVector& packet);
    void dis_peer(uint16_t p_id, KelNet_Disconnect reason);
    void _delete_peer_info(uint16_t p_id);
    void _drop_peers();
    bool _load_tls_profile(kv_NetTLS& profile);
    // Frames a packet into `out`; a packet too large for a frame is reported once and not sent.
    bool _frame(const PKTByteVector& packet, std::vector<uint8_t>& out);
    void _send_framed(kv_NetConn* conn, const PKTByteVector& packet);
    void _send_frame(kv_NetConn* conn, const std::vector<uint8_t>& frame);

    KelNet_ServerLink& _server;
    bool _secure = false;
    kv_str _tls_dir = "ssl";
    kv_NetLimits _limits = default_limits();
    bool _oversize_reported = false;
    PKTMessageEncoder _encoder;
    size_t _largest_queued = 0;
    KelNet_TransportStats _stats;
    std::vector<uint8_t> _frame_buffer;  // reused by every send
    std::unordered_map<uint16_t, PeerInfo> _peers;
    // The user data of accepted connections until their upgrade: their close is counted, not reported.
    PeerInfo _awaiting_upgrade;
    // The user data of connections that are being sent a file.
    PeerInfo _answering;
    size_t _answers_in_flight = 0;
    const KelNet_WebFiles* _web_files = nullptr;
    kv_NetManager _manager;
    kv_NetConn* _host_conn = nullptr;
};
