// The engine's networking adapter: listening and outgoing WebSocket connections and HTTP
// requests and answers (optionally over TLS), driven by an event manager that the game loop
// polls with a zero time-out. The game's WebSocket transports, its HTTP client and the account
// service use it; it is the only module that sees the networking library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kavel/kv_types.h"

// Per connection, always in this order: accept (server) or connect (client, TCP is up),
// http_msg (server: the request arrived), then either ws_open and any number of ws_msg, or
// (an HTTP request's connection) http_response; close. A connection that fails early skips to
// close; close is the last event and the connection is gone after it.
enum class kv_NetEventType { accept, connect, http_msg, ws_open, ws_msg, http_response, close };

// Header fields of an HTTP request or answer, in their order.
using kv_NetHeaders = std::vector<std::pair<kv_str, kv_str>>;

class kv_NetConn;

struct kv_NetEvent {
    kv_NetEventType type = kv_NetEventType::close;
    kv_NetConn* conn = nullptr;
    const uint8_t* data = nullptr;  // ws_msg, http_msg, http_response: the message or body bytes,
    size_t size = 0;                // valid during the call
    bool binary = false;  // ws_msg
    kv_str method;        // http_msg
    kv_str target;        // http_msg
    int status = 0;       // http_response
    kv_NetHeaders headers;  // http_msg, http_response
    kv_str remote_address;  // a listener's connections: the client's address as text ("127.0.0.2")
    bool upgrade_requested = false;  // http_msg: the request asks for a WebSocket upgrade

    // The first header field of that name (case-insensitive), or empty.
    kv_str header(const kv_str& name) const;
};

// ASCII letters alike in either case, as header names and tokens compare.
bool kv_net_same_name(const kv_str& a, const kv_str& b);

using kv_NetHandler = std::function<void(const kv_NetEvent&)>;

// Bounds on what a remote end can make a connection hold.
struct kv_NetLimits {
    size_t max_connections = 64;             // listener: later connections are dropped at once
    // Listener: the same, counted per remote address. Set it below max_connections so that one
    // address holding all it may still leaves slots for the others.
    size_t max_connections_per_address = SIZE_MAX;
    size_t max_message_size = 256 * 1024;    // one incoming WebSocket message, HTTP request or answer
    // Unsent messages per connection, each counted as its bytes plus a fixed cost for its queue
    // entry, its memory block and its frame header; beyond, the connection is closed.
    size_t max_queued_bytes = 4 * 1024 * 1024;
    // From accept or connect until the WebSocket is open, an HTTP request has arrived and been
    // answered, or an HTTP answer has arrived.
    uint32_t handshake_timeout_ms = 10000;
    // Listener: from accept until the first byte arrives. A connection that sends nothing is
    // closed after this; one that has begun its request gets the handshake time-out.
    uint32_t silent_timeout_ms = 10000;
    uint32_t idle_timeout_ms = 30000;        // silence on an open WebSocket (pings keep a live one)
    // Listener: an HTTP answer may take as long as its body needs at this rate on top of the
    // handshake time-out (0: the time-out alone).
    size_t answer_min_bytes_per_second = 0;
};

// TLS material as PEM text. A listener needs the certificate chain and key; a client checks the
// server's certificate against the CA text (the system's CAs when empty) and its host name.
struct kv_NetTLS {
    kv_str ca_pem;
    kv_str cert_chain_pem;
    kv_str key_pem;
};

// One connection or listener, owned by its manager. A connection is valid until its close event
// has been handled; a listener raises no events and is gone after the poll that closes it.
class kv_NetConn {
public:
    virtual ~kv_NetConn() = default;
    // Queues one WebSocket message. False when the connection is not open or closing, or when the
    // queue would pass its bound, in which case the connection is closed at the next poll.
    virtual bool send_ws(const uint8_t* data, size_t size, bool binary = true) = 0;
    // Called from the http_msg event: answer the request with the WebSocket upgrade, or with an
    // HTTP answer after which the connection closes, or promise the answer for later. A request
    // that gets none of them, or that is not a valid upgrade, closes the connection.
    virtual void upgrade() = 0;
    // `headers` go out besides the content type; a field holding a control character is left out.
    virtual void respond_http(int status, const kv_str& content_type, const kv_str& body,
                              const kv_NetHeaders& headers = {}) = 0;
    // The answer comes through respond_http after the event, at any time while the connection
    // lives (until its close event). The wait ends with a close at the handshake time-out, or at
    // once when the client goes away.
    virtual void answer_later() = 0;
    // Closes at the next poll (no more messages are delivered meanwhile).
    virtual void set_closing() = 0;
    virtual bool is_closing() const = 0;
    // The unsent messages' cost as the bound counts it.
    virtual size_t queued_bytes() const = 0;
    // Listener: the bound port; connection: the local port.
    virtual uint16_t local_port() const = 0;

    void* user_data = nullptr;
};

class kv_NetManager {
public:
    kv_NetManager();
    kv_NetManager(const kv_NetManager&) = delete;
    kv_NetManager& operator=(const kv_NetManager&) = delete;
    // Drops every connection without raising events.
    ~kv_NetManager();

    // Runs every handler that is ready, never waiting, then closes connections flagged as closing.
    void poll();

    // "http://HOST:PORT" or "https://HOST:PORT" (needs `tls` with chain and key); port 0 lets
    // the system choose. The handler receives the events of every accepted connection.
    // Null (reported) on failure.
    kv_NetConn* listen(const kv_str& url, kv_NetHandler handler, const kv_NetLimits& limits = {},
                       const kv_NetTLS* tls = nullptr);
    // "ws://HOST:PORT[/PATH]" or "wss://HOST:PORT[/PATH]". Null (reported) when the URL is bad;
    // an unreachable server shows up as a close event.
    kv_NetConn* ws_connect(const kv_str& url, kv_NetHandler handler, const kv_NetLimits& limits = {},
                           const kv_NetTLS* tls = nullptr);

    // One HTTP/1.0 request to "http://HOST:PORT/PATH" or "https://HOST:PORT/PATH" (checked
    // against `tls`'s CA text, the system's CAs when empty, and the host name): connect,
    // http_response, close on its connection. Null (reported) when the URL is bad or a header
    // holds a control character; an unreachable server or a time-out shows up as a close event
    // without an answer.
    kv_NetConn* http_request(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers,
                             const kv_str& body, kv_NetHandler handler, const kv_NetLimits& limits = {},
                             const kv_NetTLS* tls = nullptr);

    size_t connection_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};
