#include "libgame/net/client/kelnet_peer_websocket.h"

#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_tls.h"

kv_NetLimits KelNet_Peer_WebSocket::default_limits() {
    kv_NetLimits limits;
    limits.max_connections = 1;
    // The server sends one frame per message; two full frames are plenty.
    limits.max_message_size = 2 * (KELNET_MAX_PACKET + 2);
    // We send about 120 small messages a second; a server that stops reading for seconds is gone.
    limits.max_queued_bytes = 256 * 1024;
    return limits;
}

void KelNet_Peer_WebSocket::set_secure(bool secure, const kv_str& ca_path) {
    _secure = secure;
    if (ca_path != _ca_path) _ca_loaded = false;
    _ca_path = ca_path;
}

void KelNet_Peer_WebSocket::_load_ca() {
    if (_ca_loaded) return;
    _ca_loaded = true;
    _tls.ca_pem = kelnet_read_ca_text(_ca_path);
}

void KelNet_Peer_WebSocket::connect(const kv_str& host_name, uint16_t port) {
    KV_FAIL_COND_TRUE(_master->_client_connected);
    _master->_client_connected = false;
    // A pending attempt's events must not reach the new one.
    if (_mg_peer_conn) _mg_peer_conn->set_closing();
    _mg_peer_conn = nullptr;
    _mg_server_conn = nullptr;
    _buffer = KelNet_WSReassembly();
    _incomplete_reported = false;

    _host_name = host_name;
    const kv_str url = kv_str(_secure ? "wss://" : "ws://") + host_name + ":" + std::to_string(port);
    kv_print("KelNet_Peer_WebSocket: connecting to host: %s\n", url.c_str());
    if (_secure) _load_ca();
    _mg_peer_conn = _manager.ws_connect(url, [this](const kv_NetEvent& event) { _on_event(event); }, default_limits(),
                                        _secure ? &_tls : nullptr);
    KV_FAIL_COND_NULL(_mg_peer_conn);
    _master->connecting = true;
    _master->restart_connection_timer();
}

void KelNet_Peer_WebSocket::service() {
    _manager.poll();
    if (_master->connecting && _master->_client_connected) _master->connecting = false;
}

void KelNet_Peer_WebSocket::_on_event(const kv_NetEvent& event) {
    // Events of a connection that was given up are not ours any more.
    if (event.conn != _mg_peer_conn) return;
    switch (event.type) {
    case kv_NetEventType::connect:
        kv_print("MG_EV_CONNECT\n");
        // The adapter checks the certificate against the CA text and the host name we asked for.
        if (_secure) kv_print("KelNet_Peer_WebSocket: initialized TLS CA cert\n");
        break;
    case kv_NetEventType::ws_open: {
        kv_print("MG_EV_WS_OPEN\n");
        kv_print("KelNet_Peer_WebSocket: connected\n");
        _master->_client_connected = true;
        _master->connecting = false;
        _mg_server_conn = event.conn;
        for (const PKTByteVector& message : _master->opening_messages()) __server_put_packet(message);
        break;
    }
    case kv_NetEventType::ws_msg:
        _buffer.append(event.data, event.size);
        _proc();
        break;
    case kv_NetEventType::close:
        kv_print("MG_EV_CLOSE\n");
        _mg_server_conn = nullptr;
        _mg_peer_conn = nullptr;
        _master->_client_connected = false;
        _master->connecting = false;
        break;
    case kv_NetEventType::accept:
    case kv_NetEventType::http_msg:
    case kv_NetEventType::http_response:
        break;
    }
}

void KelNet_Peer_WebSocket::_proc() {
    // What stays in the buffer is less than one frame (at most 65536 bytes): a 16-bit length
    // cannot make it hold more without completing a frame, and the adapter bounds each message.
    kv_NetConn* const conn = _mg_peer_conn;
    PKTByteVector packet;
    size_t needed = 0;
    for (;;) {
        const KelNet_WSTake taken = _buffer.take(packet, needed);
        if (taken == KelNet_WSTake::none) return;
        if (taken == KelNet_WSTake::incomplete) {
            // The rest comes with a later message. Once per connection: a server sending a byte
            // at a time would otherwise fill the log.
            if (!_incomplete_reported)
                _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_buffer.size() < packet_size", nullptr);
            _incomplete_reported = true;
            return;
        }
        _master->handle_packet(packet);
        // The handler may have disconnected; the remaining frames belong to a closed connection.
        if (_mg_peer_conn != conn || conn->is_closing()) return;
    }
}

void KelNet_Peer_WebSocket::__server_put_packet(const PKTByteVector& packet) {
    _frame.clear();
    // Our own packets are bounded (console lines at 512 bytes), so this is a caller's mistake.
    KV_FAIL_COND_TRUE(!kelnet_ws_frame(packet, _frame));
    if (!_mg_server_conn) {
        if (_put_failures < PUT_FAILURE_REPORTS) {
            ++_put_failures;
            _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "_mg_server_conn", nullptr);
        }
        return;
    }
    _mg_server_conn->send_ws(_frame.data(), _frame.size());
}

void KelNet_Peer_WebSocket::send_input() {
    if (!_mg_peer_conn) return;
    const PKTByteVector packet = _master->input_message();
    if (!packet.empty()) __server_put_packet(packet);
    _master->clear_one_shot_inputs();
}

void KelNet_Peer_WebSocket::leave() {
    if (_mg_peer_conn) _mg_peer_conn->set_closing();
}

void KelNet_Peer_WebSocket::abort() {
    if (_mg_peer_conn) _mg_peer_conn->set_closing();
    _mg_peer_conn = nullptr;
    _mg_server_conn = nullptr;
}
