// The client side of the WebSocket transport: one connection (ws, or wss with a verified
// certificate) to a dedicated server, KelNet framing and reassembly. Owned by the network
// client, which polls it every fixed tick.
#pragma once

#include <vector>

#include "kavel/netio/kv_netio.h"
#include "libgame/net/client/kelnet_client_link.h"
#include "libgame/net/kelnet_ws_frame.h"

class KelNet_Peer_WebSocket : public KelNet_ClientPeer {
public:
    // Reports of sends before the connection is open stop after this many.
    static constexpr int PUT_FAILURE_REPORTS = 50;

    // What the server may make the connection hold: one message, the unsent bytes, the time
    // until the WebSocket is open.
    static kv_NetLimits default_limits();

    explicit KelNet_Peer_WebSocket(KelNet_ClientLink& master) : _master(&master) {}
    KelNet_Peer_WebSocket(const KelNet_Peer_WebSocket&) = delete;
    KelNet_Peer_WebSocket& operator=(const KelNet_Peer_WebSocket&) = delete;

    // wss for the next connections, trusting the CA certificates in `ca_path` when that file
    // exists, else the system's.
    void set_secure(bool secure, const kv_str& ca_path = "ssl/cacert.pem");

    // Starts a connection attempt; a pending attempt is given up first.
    void connect(const kv_str& host_name, uint16_t port) override;
    // Runs ready network work without waiting; events are handled inside.
    void service() override;
    void send(const PKTByteVector& packet) override { __server_put_packet(packet); }
    // MSG_INPUT with the current input record; the one-shot inputs are cleared whether or not
    // the connection was open.
    void send_input() override;
    // Closes at the next poll; the close event clears the connection flags.
    void leave() override;
    // The connection attempt timed out: it is closed and its events are no longer heard.
    void abort() override;

    bool is_open() const override { return _mg_server_conn != nullptr; }
    // Bytes of a partial frame waiting for the rest (never a whole frame).
    size_t buffered_bytes() const { return _buffer.size(); }

private:
    void _on_event(const kv_NetEvent& event);
    void _proc();
    void __server_put_packet(const PKTByteVector& packet);
    void _load_ca();

    KelNet_ClientLink* const _master;
    bool _secure = false;
    kv_str _ca_path = "ssl/cacert.pem";
    bool _ca_loaded = false;
    kv_NetTLS _tls;
    kv_str _host_name;
    KelNet_WSReassembly _buffer;
    bool _incomplete_reported = false;  // once per connection
    int _put_failures = 0;
    std::vector<uint8_t> _frame;  // reused by every send
    kv_NetConn* _mg_peer_conn = nullptr;    // the connection being opened, and kept while open
    kv_NetConn* _mg_server_conn = nullptr;  // the open connection
    // Declared last: destroyed first, so that no handler runs on a half-destroyed peer.
    kv_NetManager _manager;
};
