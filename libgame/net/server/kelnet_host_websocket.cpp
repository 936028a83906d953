#include "libgame/net/server/kelnet_host_websocket.h"

#include <algorithm>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"

kv_NetLimits KelNet_Host_WebSocket::default_limits() {
    kv_NetLimits limits;
    // Room for the registered peers and for connections still on their way to the upgrade.
    limits.max_connections = 64;
    // Clients send one frame per message; two full frames are plenty.
    limits.max_message_size = 2 * (KELNET_MAX_PACKET + 2);
    // A client further behind is closed (the network server sets its own bound at listen).
    limits.max_queued_bytes = KELNET_DEFAULT_SEND_QUEUE_BOUND;
    limits.handshake_timeout_ms = 10000;
    limits.idle_timeout_ms = 30000;
    // The web client's files over a slow link: a 10 MB file may take 160 s more.
    limits.answer_min_bytes_per_second = 64 * 1024;
    return limits;
}

KelNet_Host_WebSocket::~KelNet_Host_WebSocket() {
    for (auto& [id, info] : _peers) info.conn->user_data = nullptr;
}

void KelNet_Host_WebSocket::set_secure(bool secure, const kv_str& tls_dir) {
    _secure = secure;
    _tls_dir = tls_dir;
}

bool KelNet_Host_WebSocket::listen(uint16_t port, const kv_str& host) {
    _drop_peers();
    const kv_str url = kv_str(_secure ? "https://" : "http://") + host + ":" + std::to_string(port);
    kv_print("KelNet_Host_WebSocket: listening on host: %s\n", url.c_str());
    // A second listen replaces the first listener.
    if (_host_conn) _host_conn->set_closing();
    kv_NetTLS profile;
    const bool tls_ready = !_secure || _load_tls_profile(profile);
    _host_conn = tls_ready ? _manager.listen(url, [this](const kv_NetEvent& event) { _on_event(event); }, _limits,
                                             _secure ? &profile : nullptr)
                           : nullptr;
    KV_FAIL_COND_NULL_V(_host_conn, false);
    return true;
}

void KelNet_Host_WebSocket::poll() { _manager.poll(); }

void KelNet_Host_WebSocket::send_to(uint16_t peer_id, const PKTByteVector& packet) {
    const auto it = _peers.find(peer_id);
    if (it != _peers.end()) _send_framed(it->second.conn, packet);
}

void KelNet_Host_WebSocket::broadcast(const PKTByteVector& packet, bool (*skip)(const KelPeer* record)) {
    _frame_buffer.clear();
    if (!_frame(packet, _frame_buffer)) return;
    for (auto& [id, info] : _peers)
        if (!skip || !skip(info.record)) _send_frame(info.conn, _frame_buffer);
}

void KelNet_Host_WebSocket::_on_event(const kv_NetEvent& event) {
    kv_NetConn* c = event.conn;
    switch (event.type) {
    case kv_NetEventType::accept:
        kv_print("MG_EV_ACCEPT\n");
        c->user_data = &_awaiting_upgrade;
        break;
    case kv_NetEventType::http_msg:
        kv_print("MG_EV_HTTP_MSG\n");
        if (_web_files && !event.upgrade_requested)
            _answer_request(c, event);
        else
            c->upgrade();  // any request path
        break;
    case kv_NetEventType::ws_open: {
        kv_print("MG_EV_WS_OPEN\n");
        if (c->user_data == &_awaiting_upgrade) c->user_data = nullptr;
        const uint16_t id = _register(c);
        kv_print("KelNet_Host_WebSocket: peer connected and registered: %d\n", id);
        break;
    }
    case kv_NetEventType::ws_msg:
        if (auto* info = static_cast<PeerInfo*>(c->user_data)) {
            _stats.bytes_in += event.size;
            _proc(*info, event.data, event.size);
        }
        break;
    case kv_NetEventType::close: {
        kv_print("MG_EV_CLOSE\n");
        auto* info = static_cast<PeerInfo*>(c->user_data);
        c->user_data = nullptr;
        if (info == &_answering) --_answers_in_flight;
        if (info == &_awaiting_upgrade || info == &_answering) {
            // Ordinary (port checks, requests that are no upgrade): counted, not reported.
            _stats.count_disconnect(KelNet_Disconnect::before_upgrade);
            break;
        }
        // No peer: refused at its upgrade (counted then), or dropped by a new listen.
        if (!info) break;
        _stats.count_disconnect(info->close_reason);
        _delete_peer_info(info->peer_id);
        kv_print("KelNet_Host_WebSocket: peer disconnected\n");
        break;
    }
    case kv_NetEventType::connect:
    case kv_NetEventType::http_response:
        break;
    }
}

void KelNet_Host_WebSocket::_answer_request(kv_NetConn* conn, const kv_NetEvent& request) {
    if (_answers_in_flight >= WEB_ANSWERS_MAX) {
        conn->respond_http(503, "text/plain; charset=utf-8", "Busy; try again in a moment.\n", {{"Retry-After", "2"}});
        return;
    }
    const KelNet_WebAnswer answer =
        _web_files->answer(request.method, request.target, request.header("Accept-Encoding"));
    conn->respond_http(answer.status, answer.content_type, answer.content(), answer.headers);
    if (answer.status != 200) return;
    conn->user_data = &_answering;
    ++_answers_in_flight;
}

uint16_t KelNet_Host_WebSocket::_register(kv_NetConn* conn) {
    if (conn->user_data) {
        kv_print("KelNet_Host_WebSocket: peer already registered\n");
        return 0;
    }
    const uint16_t id = _server.next_peer_id();
    KelPeer* record = id != 0 && !_peers.count(id) ? create_peer(id, 0, 0) : nullptr;
    if (!record) {
        // A connection without a peer would hold a connection slot and read nothing.
        conn->set_closing();
        _stats.count_disconnect(KelNet_Disconnect::unregistered);
        return 0;
    }
    PeerInfo& info = _peers[id];
    info.conn = conn;
    info.record = record;
    info.peer_id = id;
    conn->user_data = &info;

    _server.send_welcome(id, _encoder, [&](const PKTByteVector& message) { _send_framed(conn, message); });
    return id;
}

void KelNet_Host_WebSocket::_proc(PeerInfo& info, const uint8_t* data, size_t size) {
    info.buffer.append(data, size);
    PKTByteVector packet;
    size_t needed = 0;
    for (;;) {
        const KelNet_WSTake taken = info.buffer.take(packet, needed);
        if (taken == KelNet_WSTake::none) return;
        if (taken == KelNet_WSTake::incomplete) {
            // The rest of the frame comes with a later message. Reported once per connection: a
            // client that sends its frames a byte at a time would otherwise fill the log.
            if (!info.incomplete_reported)
                _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_buffer.size() < packet_size", nullptr);
            info.incomplete_reported = true;
            return;
        }
        _proc_incoming_packet(info, packet);
        // A rejected peer's remaining frames are not handled.
        if (info.conn->is_closing()) return;
    }
}

void KelNet_Host_WebSocket::_proc_incoming_packet(PeerInfo& info, PKTByteVector& packet) {
    const uint16_t peer_id = info.peer_id;
    KelPeer* kel_peer = info.record;
    KV_FAIL_COND_TRUE(peer_id < 1);
    KV_FAIL_COND_TRUE(!kel_peer);

    const PKTByteVector reply = _server._proc_incoming_data(kel_peer, packet);
    if (reply.empty()) return;
    if (reply[0] == MSG_REJECT) {
        KV_ERROR_AT();
        dis_peer(peer_id, KelNet_Disconnect::rejected);
        return;
    }
    _send_framed(info.conn, reply);
}

void KelNet_Host_WebSocket::dis_peer(uint16_t p_id, KelNet_Disconnect reason) {
    KV_FAIL_COND_TRUE(!_peers.count(p_id));
    // Its close event removes the peer.
    PeerInfo& info = _peers.at(p_id);
    info.close_reason = reason;
    info.conn->set_closing();
}

void KelNet_Host_WebSocket::_delete_peer_info(uint16_t p_id) {
    KV_FAIL_COND_TRUE(_peers.count(p_id) < 1);
    PeerInfo& info = _peers.at(p_id);
    if (info.record) info.record->destroy_vcc();
    delete_peer(p_id);
    _peers.erase(p_id);
}

void KelNet_Host_WebSocket::_drop_peers() {
    // The connections stay open but unregistered; their packets are ignored from now on.
    for (auto& [id, info] : _peers) {
        info.conn->user_data = nullptr;
        info.conn->set_closing();
    }
    _peers.clear();
}

bool KelNet_Host_WebSocket::_load_tls_profile(kv_NetTLS& profile) {
    kv_OSI* osi = kv_OSI::get_instance();
    if (osi) {
        profile.ca_pem = osi->read_file_to_string(osi->path_join(_tls_dir, "cacert.pem"));
        profile.key_pem = osi->read_file_to_string(osi->path_join(_tls_dir, "privkey.pem"));
        profile.cert_chain_pem = osi->read_file_to_string(osi->path_join(_tls_dir, "fullchain.pem"));
    }
    if (profile.ca_pem.empty() || profile.key_pem.empty() || profile.cert_chain_pem.empty()) {
        KV_ERROR_AT("Failed loading WebSocket TLS profile");
        return false;
    }
    kv_print("Loaded WebSocket TLS profile\n");
    kv_print("cert: %d, key: %d\n", static_cast<int>(profile.cert_chain_pem.size()),
             static_cast<int>(profile.key_pem.size()));
    return true;
}

bool KelNet_Host_WebSocket::_frame(const PKTByteVector& packet, std::vector<uint8_t>& out) {
    if (kelnet_ws_frame(packet, out)) return true;
    // Sending it with a wrapped length would desynchronise the client's reassembly.
    if (!_oversize_reported) {
        _oversize_reported = true;
        KV_ERROR_AT("packet too large for a WebSocket frame, not sent");
    }
    return false;
}

void KelNet_Host_WebSocket::_send_framed(kv_NetConn* conn, const PKTByteVector& packet) {
    _frame_buffer.clear();
    if (_frame(packet, _frame_buffer)) _send_frame(conn, _frame_buffer);
}

void KelNet_Host_WebSocket::_send_frame(kv_NetConn* conn, const std::vector<uint8_t>& frame) {
    const bool was_closing = conn->is_closing();
    if (conn->send_ws(frame.data(), frame.size())) {
        _stats.bytes_out += frame.size();
    } else if (!was_closing) {
        // Refused only at the queue's bound: the connection closes at the next poll.
        if (auto* info = static_cast<PeerInfo*>(conn->user_data)) info->close_reason = KelNet_Disconnect::send_queue;
    }
    _largest_queued = std::max(_largest_queued, conn->queued_bytes());
}
