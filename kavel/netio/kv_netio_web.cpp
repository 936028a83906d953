// The networking adapter in the browser: outgoing WebSockets through the browser's WebSocket
// object and HTTP requests through its fetch machinery (emscripten's WebSocket and fetch
// libraries). A page cannot listen. The browser calls back between frames; the callbacks only
// queue events, and poll() hands them to the handlers in the order the native adapter promises.
#include <emscripten/emscripten.h>
#include <emscripten/fetch.h>
#include <emscripten/websocket.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "kavel/kv_msg.h"
#include "kavel/netio/kv_net_text.h"
#include "kavel/netio/kv_netio.h"

namespace {

// What a callback saw, kept until the next poll.
struct PendingEvent {
    kv_NetEventType type = kv_NetEventType::close;
    std::vector<uint8_t> data;
    bool binary = false;
    int status = 0;
    kv_NetHeaders headers;
};

// An HTTP answer's header block larger than this is dropped (the body still counts).
constexpr size_t HEADER_BYTES_MAX = 64 * 1024;

double now_ms() { return emscripten_get_now(); }

class WebConn : public kv_NetConn {
public:
    WebConn(kv_NetHandler handler, const kv_NetLimits& limits)
        : _handler(std::move(handler)), _limits(limits), _started_ms(now_ms()) {}
    ~WebConn() override { _release(); }

    bool start_ws(const kv_str& url) {
        EmscriptenWebSocketCreateAttributes attributes;
        emscripten_websocket_init_create_attributes(&attributes);
        attributes.url = url.c_str();
        attributes.createOnMainThread = EM_TRUE;
        const EMSCRIPTEN_WEBSOCKET_T socket = emscripten_websocket_new(&attributes);
        if (socket <= 0) return false;
        _socket = socket;
        emscripten_websocket_set_onopen_callback(socket, this, on_open);
        emscripten_websocket_set_onmessage_callback(socket, this, on_message);
        emscripten_websocket_set_onerror_callback(socket, this, on_error);
        emscripten_websocket_set_onclose_callback(socket, this, on_close);
        return true;
    }

    void start_http(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers, const kv_str& body) {
        emscripten_fetch_attr_t attributes;
        emscripten_fetch_attr_init(&attributes);
        std::strncpy(attributes.requestMethod, method.c_str(), sizeof(attributes.requestMethod) - 1);
        attributes.userData = this;
        attributes.onsuccess = on_fetch_done;
        attributes.onerror = on_fetch_done;
        attributes.attributes = EMSCRIPTEN_FETCH_LOAD_TO_MEMORY | EMSCRIPTEN_FETCH_REPLACE;
        attributes.timeoutMSecs = _limits.handshake_timeout_ms;
        // Name, value, ..., null; read by the call itself.
        std::vector<const char*> fields;
        for (const auto& [name, value] : headers) {
            fields.push_back(name.c_str());
            fields.push_back(value.c_str());
        }
        fields.push_back(nullptr);
        attributes.requestHeaders = fields.data();
        attributes.requestData = body.data();
        attributes.requestDataSize = body.size();
        _fetch = emscripten_fetch(&attributes, url.c_str());
        if (!_fetch) _push(kv_NetEventType::close);
    }

    bool send_ws(const uint8_t* data, size_t size, bool binary) override {
        if (!_open || _closing) return false;
        if (queued_bytes() + size > _limits.max_queued_bytes) {
            _closing = true;
            return false;
        }
        EMSCRIPTEN_RESULT result;
        if (binary) {
            result = emscripten_websocket_send_binary(_socket, const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
        } else {
            const kv_str text(reinterpret_cast<const char*>(data), size);
            result = emscripten_websocket_send_utf8_text(_socket, text.c_str());
        }
        return result == EMSCRIPTEN_RESULT_SUCCESS;
    }

    // Only a listener's connections are asked these; a page has none.
    void upgrade() override {}
    void respond_http(int, const kv_str&, const kv_str&, const kv_NetHeaders&) override {}
    void answer_later() override {}

    void set_closing() override { _closing = true; }
    bool is_closing() const override { return _closing; }

    size_t queued_bytes() const override {
        unsigned long long amount = 0;
        if (_socket > 0) emscripten_websocket_get_buffered_amount(_socket, &amount);
        return static_cast<size_t>(amount);
    }

    // The browser does not tell a page its ports.
    uint16_t local_port() const override { return 0; }

    // Hands the queued events over, then closes a connection that must close. Returns true
    // once the close event has been handled.
    bool deliver() {
        while (!_pending.empty() && !_closing) {
            const PendingEvent pending = std::move(_pending.front());
            _pending.pop_front();
            if (pending.type == kv_NetEventType::close) break;
            kv_NetEvent event;
            event.type = pending.type;
            event.conn = this;
            event.data = pending.data.data();
            event.size = pending.data.size();
            event.binary = pending.binary;
            event.status = pending.status;
            event.headers = pending.headers;
            // The handler of the open event already sends (a client's first messages).
            if (pending.type == kv_NetEventType::ws_open) _open = true;
            _handler(event);
        }
        const bool ended = _closing || (!_pending.empty() && _pending.front().type == kv_NetEventType::close) ||
                           _timed_out();
        if (!ended) return false;
        _release();
        _open = false;
        _closing = true;
        kv_NetEvent event;
        event.type = kv_NetEventType::close;
        event.conn = this;
        _handler(event);
        return true;
    }

private:
    static EM_BOOL on_open(int, const EmscriptenWebSocketOpenEvent*, void* user) {
        auto* conn = static_cast<WebConn*>(user);
        // The browser reports the TCP connection and the upgrade as one.
        conn->_push(kv_NetEventType::connect);
        conn->_push(kv_NetEventType::ws_open);
        return EM_TRUE;
    }

    static EM_BOOL on_message(int, const EmscriptenWebSocketMessageEvent* message, void* user) {
        auto* conn = static_cast<WebConn*>(user);
        size_t size = message->numBytes;
        // Text arrives with a terminating zero of emscripten's.
        if (message->isText && size > 0 && message->data[size - 1] == 0) --size;
        if (size > conn->_limits.max_message_size) {
            kv_print("kv_NetManager: a WebSocket message of %zu bytes passes the bound of %zu; closing\n", size,
                     conn->_limits.max_message_size);
            conn->_push(kv_NetEventType::close);
            return EM_TRUE;
        }
        PendingEvent event;
        event.type = kv_NetEventType::ws_msg;
        event.data.assign(message->data, message->data + size);
        event.binary = !message->isText;
        conn->_push(std::move(event));
        return EM_TRUE;
    }

    // An error is always followed by the close callback.
    static EM_BOOL on_error(int, const EmscriptenWebSocketErrorEvent*, void*) { return EM_TRUE; }

    static EM_BOOL on_close(int, const EmscriptenWebSocketCloseEvent*, void* user) {
        static_cast<WebConn*>(user)->_push(kv_NetEventType::close);
        return EM_TRUE;
    }

    // Success and failure alike: any status the server sent is an answer; status 0 means none
    // came (refused, cross-origin, timed out).
    static void on_fetch_done(emscripten_fetch_t* fetch) {
        auto* conn = static_cast<WebConn*>(fetch->userData);
        if (fetch->status != 0) {
            conn->_push(kv_NetEventType::connect);
            if (fetch->numBytes > conn->_limits.max_message_size) {
                kv_print("kv_NetManager: an HTTP answer of %llu bytes passes the bound of %zu\n",
                         static_cast<unsigned long long>(fetch->numBytes), conn->_limits.max_message_size);
            } else {
                PendingEvent answer;
                answer.type = kv_NetEventType::http_response;
                answer.status = fetch->status;
                answer.data.assign(fetch->data, fetch->data + fetch->numBytes);
                answer.headers = response_headers(fetch);
                conn->_push(std::move(answer));
            }
        }
        conn->_push(kv_NetEventType::close);
        conn->_fetch = nullptr;
        emscripten_fetch_close(fetch);
    }

    static kv_NetHeaders response_headers(emscripten_fetch_t* fetch) {
        kv_NetHeaders out;
        const size_t length = emscripten_fetch_get_response_headers_length(fetch);
        if (length == 0 || length > HEADER_BYTES_MAX) return out;
        std::vector<char> text(length + 1);
        emscripten_fetch_get_response_headers(fetch, text.data(), text.size());
        char** fields = emscripten_fetch_unpack_response_headers(text.data());
        for (char** field = fields; field && field[0] && field[1]; field += 2) out.emplace_back(field[0], field[1]);
        emscripten_fetch_free_unpacked_response_headers(fields);
        return out;
    }

    void _push(PendingEvent event) { _pending.push_back(std::move(event)); }
    void _push(kv_NetEventType type) {
        PendingEvent event;
        event.type = type;
        _push(std::move(event));
    }

    bool _timed_out() const {
        // The browser has no handshake time-out of its own for a WebSocket; fetch is given one.
        return _socket > 0 && !_open && _pending.empty() &&
               now_ms() - _started_ms > static_cast<double>(_limits.handshake_timeout_ms);
    }

    void _release() {
        if (_socket > 0) {
            emscripten_websocket_close(_socket, 1000, nullptr);
            emscripten_websocket_delete(_socket);
            _socket = 0;
        }
        if (_fetch) {
            emscripten_fetch_close(_fetch);
            _fetch = nullptr;
        }
    }

    kv_NetHandler _handler;
    kv_NetLimits _limits;
    double _started_ms = 0.0;
    EMSCRIPTEN_WEBSOCKET_T _socket = 0;
    emscripten_fetch_t* _fetch = nullptr;
    bool _open = false;
    bool _closing = false;
    std::deque<PendingEvent> _pending;
};

}  // namespace

struct kv_NetManager::Impl {
    std::vector<std::unique_ptr<WebConn>> conns;
};

kv_NetManager::kv_NetManager() : _impl(std::make_unique<Impl>()) {}

kv_NetManager::~kv_NetManager() = default;

void kv_NetManager::poll() {
    // Indexes, not iterators: a handler may open new connections.
    std::vector<WebConn*> ended;
    for (size_t i = 0; i < _impl->conns.size(); ++i)
        if (_impl->conns[i]->deliver()) ended.push_back(_impl->conns[i].get());
    std::erase_if(_impl->conns, [&](const std::unique_ptr<WebConn>& conn) {
        return std::find(ended.begin(), ended.end(), conn.get()) != ended.end();
    });
}

size_t kv_NetManager::connection_count() const { return _impl->conns.size(); }

kv_NetConn* kv_NetManager::listen(const kv_str& url, kv_NetHandler, const kv_NetLimits&, const kv_NetTLS*) {
    kv_print("kv_NetManager: a page cannot listen (%s)\n", url.c_str());
    return nullptr;
}

// TLS material is the browser's business: it checks wss:// and https:// against its own CAs.
kv_NetConn* kv_NetManager::ws_connect(const kv_str& url, kv_NetHandler handler, const kv_NetLimits& limits,
                                      const kv_NetTLS*) {
    kv_NetURL parsed;
    if (!kv_net_parse_url(url, "ws", "wss", parsed)) {
        kv_print("kv_NetManager: bad WebSocket URL: %s\n", url.c_str());
        return nullptr;
    }
    auto conn = std::make_unique<WebConn>(std::move(handler), limits);
    if (!conn->start_ws(url)) {
        kv_print("kv_NetManager: the browser refused the WebSocket URL: %s\n", url.c_str());
        return nullptr;
    }
    _impl->conns.push_back(std::move(conn));
    return _impl->conns.back().get();
}

kv_NetConn* kv_NetManager::http_request(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers,
                                        const kv_str& body, kv_NetHandler handler, const kv_NetLimits& limits,
                                        const kv_NetTLS*) {
    kv_NetURL parsed;
    if (const char* refusal = kv_net_check_request(url, method, headers, parsed)) {
        kv_print("kv_NetManager: %s\n", refusal);
        return nullptr;
    }
    auto conn = std::make_unique<WebConn>(std::move(handler), limits);
    WebConn* raw = conn.get();
    _impl->conns.push_back(std::move(conn));
    raw->start_http(url, method, headers, body);
    return raw;
}
