/*
 * Runs networking on one Boost.Asio io_context that is driven only by kv_NetManager::poll. It
 * covers WebSocket and plain HTTP servers behind listeners, WebSocket clients, and one-shot HTTP
 * client requests, each over TCP or TLS. Every connection derives from NetConnBase and is kept
 * alive both by the manager's list and by the self pointers its completion handlers capture; it
 * reports to one shared handler through kv_NetEvent values. A server connection moves through
 * accept, a silence deadline, an optional TLS handshake and an HTTP request, then either answers
 * or upgrades to WebSocket. Closing is flagged by set_closing or a full queue, carried out at the
 * end of poll, and closed connections are then dropped.
 */
#include "kavel/netio/kv_netio.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "kavel/kv_msg.h"
#include "kavel/netio/kv_net_text.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::chrono::milliseconds ms(uint32_t value) { return std::chrono::milliseconds(value); }

template <class Fields>
kv_NetHeaders headers_of(const Fields& fields) {
    kv_NetHeaders out;
    for (const auto& field : fields) out.emplace_back(kv_str(field.name_string()), kv_str(field.value()));
    return out;
}

}  // namespace

// A listener's server connections while they live, in all and by remote address; its bounds
// are checked against these counts.
struct LiveConnections {
    // Count of the listener's live server connections across all addresses.
    size_t total = 0;
    // Live connections per remote address. An address leaves the map when its count reaches zero,
    // so the map never holds a zero.
    std::map<net::ip::address, size_t> per_address;

    size_t from(const net::ip::address& address) const {
        const auto it = per_address.find(address);
        return it == per_address.end() ? 0 : it->second;
    }
    void add(const net::ip::address& address) {
        ++total;
        ++per_address[address];
    }
    // Called from close_now, whose body runs only once per connection.
    void remove(const net::ip::address& address) {
        --total;
        const auto it = per_address.find(address);
        if (it != per_address.end() && --it->second == 0) per_address.erase(it);
    }
};

// Connections and listeners share this base: the manager's bookkeeping of closing and closed.
class NetConnBase : public kv_NetConn, public std::enable_shared_from_this<NetConnBase> {
public:
    NetConnBase(kv_NetManager::Impl& manager, std::shared_ptr<kv_NetHandler> handler, const kv_NetLimits& limits)
        : _manager(manager), _handler(std::move(handler)), _limits(limits) {}

    // Only sets a flag: the socket is closed at the end of the next poll, so a handler may flag
    // its own connection while it is running.
    void set_closing() override { _closing = true; }
    bool is_closing() const override { return _closing; }
    // Only WebSocket connections send messages, queue them and answer requests.
    bool send_ws(const uint8_t*, size_t, bool) override { return false; }
    void upgrade() override {}
    void respond_http(int, const kv_str&, const kv_str&, const kv_NetHeaders&) override {}
    void answer_later() override {}
    size_t queued_bytes() const override { return 0; }
    bool closed() const { return _closed; }
    // Runs at the end of every poll.
    virtual void after_poll() {}

    // Closes the socket and raises the close event, once.
    void close_now(bool raise_event = true) {
        // _closed is set before the socket is shut, so completion handlers aborted by the shutdown
        // see it through _failed and return without doing work.
        if (_closed) return;
        _closed = true;
        _shut_socket();
        // Only server connections carry _live, so only they free a slot in their listener's
        // counts.
        if (_live) _live->remove(_remote);
        // The manager's destructor passes false, so connections close without telling their
        // handlers.
        if (raise_event && _raises_events()) emit(kv_NetEventType::close);
    }

    void emit(kv_NetEventType type, const uint8_t* data = nullptr, size_t size = 0, bool binary = false) {
        kv_NetEvent event;
        event.type = type;
        event.data = data;
        event.size = size;
        event.binary = binary;
        emit(event);
    }
    void emit(kv_NetEvent& event) {
        // Every event names its connection and, for a server connection, the remote address text;
        // a listener shares one handler with every connection it starts.
        event.conn = this;
        if (_live) event.remote_address = _remote_text;
        (*_handler)(event);
    }

    // Server connections count against their listener's bounds while they live.
    std::shared_ptr<LiveConnections> _live;
    // Remote address of a server connection; it is the key under which the connection is counted
    // per address.
    net::ip::address _remote;
    kv_str _remote_text;

protected:
    virtual void _shut_socket() = 0;
    // Listeners raise no events of their own.
    virtual bool _raises_events() const { return true; }

    // A reference to the manager's state. The manager's destructor closes every connection and
    // runs their pending handlers before this state goes away.
    kv_NetManager::Impl& _manager;
    std::shared_ptr<kv_NetHandler> _handler;
    kv_NetLimits _limits;
    // Set by set_closing or by a full send queue; poll turns it into close_now.
    bool _closing = false;
    bool _closed = false;
};

struct kv_NetManager::Impl {
    // Every socket, timer and resolver runs on this one context, so handlers run only inside poll
    // or the destructor, on the thread that calls them.
    net::io_context context;
    // The manager's strong references; a connection leaves this list in the first poll after it is
    // closed.
    std::vector<std::shared_ptr<NetConnBase>> conns;

    void add(std::shared_ptr<NetConnBase> conn) { conns.push_back(std::move(conn)); }
};

namespace {

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class Next>
class WSConn final : public NetConnBase {
public:
    static constexpr bool is_tls = std::is_same_v<Next, TLSStream>;

    // Server side: an accepted socket.
    WSConn(kv_NetManager::Impl& manager, std::shared_ptr<kv_NetHandler> handler, const kv_NetLimits& limits,
           tcp::socket&& socket, std::shared_ptr<ssl::context> tls)
        : NetConnBase(manager, std::move(handler), limits), _tls(std::move(tls)), _ws(_make_stream(std::move(socket))),
          _deadline(manager.context) {}
    // Client side: a socket to be connected.
    WSConn(kv_NetManager::Impl& manager, std::shared_ptr<kv_NetHandler> handler, const kv_NetLimits& limits,
           std::shared_ptr<ssl::context> tls)
        : NetConnBase(manager, std::move(handler), limits), _tls(std::move(tls)),
          _ws(_make_stream(tcp::socket(manager.context))), _deadline(manager.context) {}

    // Messages are refused while the connection is closed, closing or not yet open, so nothing is
    // queued before the WebSocket handshake ends.
    bool send_ws(const uint8_t* data, size_t size, bool binary) override {
        if (_closed || _closing || !_open) return false;
        const size_t cost = _queued_cost(size);
        // Checked in two parts so that the sum cannot overflow. With a bound of 1000, 900 queued
        // and a cost of 200, 900 > 800 refuses the message; the refusal also marks the connection
        // to be closed at the next poll.
        if (cost > _limits.max_queued_bytes || _queued > _limits.max_queued_bytes - cost) {
            // The remote end does not read fast enough; holding more would let it grow us without bound.
            kv_print("kv_NetManager: closing a connection whose send queue is full (%zu bytes)\n", _queued);
            _closing = true;
            return false;
        }
        // The bytes are copied, so the caller's buffer need only live during the call.
        _queue.emplace_back(std::vector<uint8_t>(data, data + size), binary);
        _queued += cost;
        // Starts a write only if none is running; otherwise the running write's completion takes
        // this message in turn.
        _write_next();
        return true;
    }

    void upgrade() override { _upgrade_requested = true; }
    void respond_http(int status, const kv_str& content_type, const kv_str& body,
                      const kv_NetHeaders& headers) override {
        // Only the first answer per connection counts; later calls, and calls after close, do
        // nothing.
        if (_closed || _answer) return;
        _answer = std::make_shared<http::response<http::string_body>>();
        _answer->result(static_cast<unsigned>(status));
        for (const auto& [name, value] : headers)
            if (kv_net_header_is_clean(name, value)) _answer->set(name, value);
        _answer->set(http::field::content_type, content_type);
        _answer->set(http::field::connection, "close");
        _answer->body() = body;
        // Sets Content-Length from the body.
        _answer->prepare_payload();
        // An answer deferred with answer_later is written now and its waiting deadline is
        // cancelled. An answer given inside the http_msg event is written by the read handler once
        // the event returns.
        if (_awaiting_answer && !_closing) {
            _awaiting_answer = false;
            _deadline.cancel();
            _write_answer();
        }
    }
    void answer_later() override { _later_requested = true; }
    size_t queued_bytes() const override { return _queued; }
    // Answers 0 when the socket has no local endpoint, for example before connecting or after
    // close.
    uint16_t local_port() const override {
        boost::system::error_code ec;
        const auto ep = beast::get_lowest_layer(_ws).socket().local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

    void start_server() {
        emit(kv_NetEventType::accept);
        // Nothing more starts if the connection was closed during the accept event.
        if (_closed) return;
        _accepted_at = std::chrono::steady_clock::now();
        // A connection that sends nothing holds a slot for nothing: it gets the shorter
        // time-out, and the handshake time-out starts with its first byte.
        _close_at(_accepted_at + ms(std::min(_limits.silent_timeout_ms, _limits.handshake_timeout_ms)));
        // Waits for readability without consuming any bytes, so the TLS handshake or HTTP parser
        // that follows still sees the first byte.
        beast::get_lowest_layer(_ws).socket().async_wait(tcp::socket::wait_read,
                                                         [self = _self()](boost::system::error_code ec) {
                                                             if (self->_failed(ec)) return;
                                                             self->_deadline.cancel();
                                                             self->_first_byte();
                                                         });
    }

    void _first_byte() {
        // The expiry is measured from the accept, not from the first byte, so a slow first byte
        // shortens the time left for the handshake and the request.
        beast::get_lowest_layer(_ws).expires_at(_accepted_at + ms(_limits.handshake_timeout_ms));
        if constexpr (is_tls) {
            _ws.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = _self()](boost::system::error_code ec) {
                                                 if (self->_failed(ec)) return;
                                                 self->_read_request();
                                             });
        } else {
            _read_request();
        }
    }

    void start_client(const kv_str& host, uint16_t port, const kv_str& target) {
        // The host, the target and the "host:port" Host header are kept for SNI, certificate
        // checking and the WebSocket handshake that follow the connect.
        _host = host;
        _target = target;
        _host_header = host + ":" + std::to_string(port);
        // The completion handler captures the resolver, so the resolver lives until resolution
        // ends.
        auto resolver = std::make_shared<tcp::resolver>(_manager.context);
        resolver->async_resolve(
            host, std::to_string(port),
            [self = _self(), resolver](boost::system::error_code ec, tcp::resolver::results_type results) {
                if (self->_failed(ec)) return;
                auto& lowest = beast::get_lowest_layer(self->_ws);
                // The connect, and the TLS handshake after it, run under this TCP-layer expiry
                // until _set_ws_options switches it off.
                lowest.expires_after(ms(self->_limits.handshake_timeout_ms));
                lowest.async_connect(results, [self](boost::system::error_code ec2, const tcp::endpoint&) {
                    if (self->_failed(ec2)) return;
                    self->emit(kv_NetEventType::connect);
                    if (self->_closed) return;
                    self->_client_tls();
                });
            });
    }

private:
    // shared_from_this lives in NetConnBase, so the pointer is cast back to this type for handlers
    // that call private members.
    std::shared_ptr<WSConn> _self() { return std::static_pointer_cast<WSConn>(shared_from_this()); }

    websocket::stream<Next> _make_stream(tcp::socket&& socket) {
        // A TLS stream is built over the socket with the shared context. _tls is declared before
        // _ws, so it is already set here and lives as long as the connection.
        if constexpr (is_tls) return websocket::stream<Next>(std::move(socket), *_tls);
        else return websocket::stream<Next>(std::move(socket));
    }

    // True (and the connection closed) when an operation failed or the connection is done.
    bool _failed(const boost::system::error_code& ec) {
        // Once the connection is closed, every late completion, successful or not, counts as
        // failed, so no further work starts.
        if (_closed) return true;
        if (!ec) return false;
        close_now();
        return true;
    }

    void _shut_socket() override {
        // Queued messages are dropped along with the socket, and the cost counter returns to zero.
        _queue.clear();
        _queued = 0;
        _deadline.cancel();
        // Closing the socket aborts its pending operations, whose handlers then see _closed.
        beast::get_lowest_layer(_ws).close();
    }

    // Closes the connection at `when` unless the deadline is cancelled first.
    void _close_at(std::chrono::steady_clock::time_point when) {
        _deadline.expires_at(when);
        // Cancelling, or setting a new expiry, completes the wait with an error code, so only a
        // real expiry closes the connection.
        _deadline.async_wait([self = _self()](boost::system::error_code ec) {
            if (!ec) self->close_now();
        });
    }

    // The answer comes later: the connection waits for it until the handshake deadline, and
    // closes at once when the client goes away meanwhile (its socket reads as ended).
    void _await_answer() {
        // The flag tells respond_http that it must start the write itself; the deadline reuses the
        // handshake limit measured from the accept.
        _awaiting_answer = true;
        _close_at(_accepted_at + ms(_limits.handshake_timeout_ms));
        auto& socket = beast::get_lowest_layer(_ws).socket();
        socket.async_wait(tcp::socket::wait_read, [self = _self()](boost::system::error_code ec) {
            if (self->_failed(ec) || !self->_awaiting_answer) return;
            boost::system::error_code ignored;
            // More bytes than the request are not read; only an end with nothing left closes.
            if (beast::get_lowest_layer(self->_ws).socket().available(ignored) == 0) self->close_now();
        });
    }

    void _read_request() {
        // A fresh parser for each request, since a parser is used only once.
        _parser.emplace();
        // Headers get at most 16 KiB, or less when the message bound is smaller: with a 4 KiB
        // bound, both the headers and the body are held to 4 KiB.
        _parser->header_limit(static_cast<uint32_t>(std::min<size_t>(_limits.max_message_size, 16 * 1024)));
        _parser->body_limit(_limits.max_message_size);
        http::async_read(_ws.next_layer(), _read_buffer, *_parser,
                         [self = _self()](boost::system::error_code ec, size_t) {
                             if (self->_failed(ec)) return;
                             const auto& request = self->_parser->get();
                             kv_NetEvent event;
                             event.type = kv_NetEventType::http_msg;
                             // data points into the parser's body and is valid only while the
                             // event is being handled.
                             event.data = reinterpret_cast<const uint8_t*>(request.body().data());
                             event.size = request.body().size();
                             event.method = kv_str(request.method_string());
                             event.target = kv_str(request.target());
                             event.headers = headers_of(request);
                             event.upgrade_requested = websocket::is_upgrade(request);
                             // Kept so that the answer is written in the request's HTTP version.
                             self->_request_version = request.version();
                             self->emit(event);
                             if (self->_closed) return;
                             // After the event, an answer given during it takes precedence over
                             // answer_later, which in turn takes precedence over an upgrade. With
                             // none of these, or when the handler marked the connection closing,
                             // the connection is closed.
                             if (self->_answer && !self->_closing) {
                                 self->_write_answer();
                                 return;
                             }
                             if (self->_later_requested && !self->_closing) {
                                 self->_await_answer();
                                 return;
                             }
                             if (!self->_upgrade_requested || self->_closing) {
                                 self->close_now();
                                 return;
                             }
                             self->_accept_upgrade();
                         });
    }

    // One answer per connection: written within the handshake time-out, and as long again as
    // its body needs at the slowest rate allowed; then the connection closes.
    void _write_answer() {
        const size_t rate = _limits.answer_min_bytes_per_second;
        // For example, a 100000-byte body at a minimum of 10000 bytes per second adds 10000 ms to
        // the handshake time-out, while a rate of 0 adds nothing. The product is computed in
        // unsigned long long before dividing.
        const auto writing = std::chrono::milliseconds(rate ? _answer->body().size() * 1000ull / rate : 0);
        beast::get_lowest_layer(_ws).expires_after(ms(_limits.handshake_timeout_ms) + writing);
        _answer->version(_request_version);
        http::async_write(_ws.next_layer(), *_answer, [self = _self()](boost::system::error_code ec, size_t) {
            if (self->_failed(ec)) return;
            // There is one answer per connection, so the connection closes once it has been
            // written.
            self->close_now();
        });
    }

    void _set_ws_options(beast::role_type role) {
        // The stream's own time-outs take over from the TCP layer's from here on.
        beast::get_lowest_layer(_ws).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(role);
        timeout.handshake_timeout = ms(_limits.handshake_timeout_ms);
        timeout.idle_timeout = ms(_limits.idle_timeout_ms);
        // Pings go out when the connection is idle, so a live but quiet peer does not hit the idle
        // time-out.
        timeout.keep_alive_pings = true;
        _ws.set_option(timeout);
        // A message above the bound fails the read, which closes the connection through _failed.
        _ws.read_message_max(_limits.max_message_size);
    }

    void _accept_upgrade() {
        _set_ws_options(beast::role_type::server);
        // A request that is not a WebSocket upgrade is answered with an error status and fails here.
        _ws.async_accept(_parser->release(), [self = _self()](boost::system::error_code ec) {
            if (self->_failed(ec)) return;
            self->_opened();
        });
    }

    void _client_tls() {
        if constexpr (is_tls) {
            // Server name for the handshake, and the certificate must name the host we asked for.
            if (!SSL_set_tlsext_host_name(_ws.next_layer().native_handle(), _host.c_str())) {
                close_now();
                return;
            }
            _ws.next_layer().set_verify_mode(ssl::verify_peer);
            _ws.next_layer().set_verify_callback(ssl::host_name_verification(_host));
            _ws.next_layer().async_handshake(ssl::stream_base::client,
                                             [self = _self()](boost::system::error_code ec) {
                                                 if (self->_failed(ec)) return;
                                                 self->_client_upgrade();
                                             });
        } else {
            _client_upgrade();
        }
    }

    void _client_upgrade() {
        _set_ws_options(beast::role_type::client);
        // _host_header includes the port, as in "example.org:8443".
        _ws.async_handshake(_host_header, _target, [self = _self()](boost::system::error_code ec) {
            if (self->_failed(ec)) return;
            self->_opened();
        });
    }

    void _opened() {
        _open = true;
        // Binary frames are the default; each queued write sets its own mode.
        _ws.binary(true);
        emit(kv_NetEventType::ws_open);
        if (_closed) return;
        _read_next();
        _write_next();
    }

    void _read_next() {
        _ws.async_read(_message, [self = _self()](boost::system::error_code ec, size_t) {
            if (self->_failed(ec)) return;
            if (!self->_closing) {
                // The bytes point into _message, which is cleared right after the event, so a
                // handler must copy whatever it keeps. Messages that arrive while the connection
                // is closing are read and dropped.
                const auto bytes = self->_message.cdata();
                self->emit(kv_NetEventType::ws_msg, static_cast<const uint8_t*>(bytes.data()), bytes.size(),
                           self->_ws.got_binary());
            }
            self->_message.clear();
            // Reads are re-armed after each message until the connection closes.
            if (!self->_closed) self->_read_next();
        });
    }

    void _write_next() {
        // Only one write may run on a WebSocket stream at a time, so _writing serialises the
        // writes.
        if (_writing || _queue.empty() || !_open || _closed) return;
        _writing = true;
        _ws.binary(_queue.front().second);
        // The message stays at the front of the queue until its write completes, which keeps its
        // buffer alive.
        _ws.async_write(net::buffer(_queue.front().first), [self = _self()](boost::system::error_code ec, size_t) {
            // _writing is cleared before the failure check so the flag stays correct either way. A
            // closed connection has already emptied the queue, and _failed returns before the
            // queue is touched.
            self->_writing = false;
            if (self->_failed(ec)) return;
            // Uses the same cost function as send_ws, so _queued returns to exactly zero when the
            // queue empties.
            self->_queued -= _queued_cost(self->_queue.front().first.size());
            self->_queue.pop_front();
            self->_write_next();
        });
    }

    std::shared_ptr<ssl::context> _tls;
    websocket::stream<Next> _ws;
    // Buffer for reading the HTTP request; WebSocket messages are read into _message.
    beast::flat_buffer _read_buffer;
    beast::flat_buffer _message;
    std::optional<http::request_parser<http::string_body>> _parser;
    std::shared_ptr<http::response<http::string_body>> _answer;
    using QueuedMessage = std::pair<std::vector<uint8_t>, bool>;  // the bytes, and whether binary
    // What a queued message holds besides its bytes: its queue entry, the allocator's header on
    // its byte block and the frame header the write adds (at most 14 bytes). Counting only the
    // bytes would let a stream of tiny messages hold many times the bound.
    static constexpr size_t _queued_cost(size_t size) { return size + sizeof(QueuedMessage) + 16 + 14; }

    std::deque<QueuedMessage> _queue;
    size_t _queued = 0;  // the queued messages' cost
    bool _writing = false;
    bool _open = false;
    bool _upgrade_requested = false;
    bool _later_requested = false;
    bool _awaiting_answer = false;
    // The HTTP version of the last request read; 11 (HTTP/1.1) until a request arrives.
    unsigned _request_version = 11;
    // Server side: closes a connection that stays silent after accept, or whose later answer
    // does not come in time; the stream's own expiry covers its reads and writes.
    net::steady_timer _deadline;
    // Set when serving starts; both the first-byte expiry and the later-answer deadline are
    // measured from it.
    std::chrono::steady_clock::time_point _accepted_at;
    kv_str _host;
    kv_str _host_header;
    kv_str _target;
};

// One outgoing HTTP request on its own connection: resolve, connect, TLS, write, read the
// answer, close. The handshake time-out covers the whole exchange.
template <class Next>
class HttpConn final : public NetConnBase {
public:
    static constexpr bool is_tls = std::is_same_v<Next, TLSStream>;

    HttpConn(kv_NetManager::Impl& manager, std::shared_ptr<kv_NetHandler> handler, const kv_NetLimits& limits,
             std::shared_ptr<ssl::context> tls)
        : NetConnBase(manager, std::move(handler), limits), _tls(std::move(tls)), _stream(_make_stream()) {}

    void start(const kv_str& host, uint16_t port, http::request<http::string_body> request) {
        _host = host;
        _request = std::move(request);
        auto resolver = std::make_shared<tcp::resolver>(_manager.context);
        auto& lowest = beast::get_lowest_layer(_stream);
        // The deadline is one point in time, set before resolving and never renewed, so time spent
        // resolving also uses up what is left for the connect, TLS handshake, write and read.
        lowest.expires_after(ms(_limits.handshake_timeout_ms));
        resolver->async_resolve(
            host, std::to_string(port),
            [self = _self(), resolver](boost::system::error_code ec, tcp::resolver::results_type results) {
                if (self->_failed(ec)) return;
                beast::get_lowest_layer(self->_stream)
                    .async_connect(results, [self](boost::system::error_code ec2, const tcp::endpoint&) {
                        if (self->_failed(ec2)) return;
                        // The connect event comes before TLS; nothing more starts if the
                        // connection was closed meanwhile.
                        self->emit(kv_NetEventType::connect);
                        if (self->_closed) return;
                        self->_handshake();
                    });
            });
    }

    uint16_t local_port() const override {
        boost::system::error_code ec;
        const auto ep = beast::get_lowest_layer(_stream).socket().local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

private:
    std::shared_ptr<HttpConn> _self() { return std::static_pointer_cast<HttpConn>(shared_from_this()); }

    Next _make_stream() {
        if constexpr (is_tls) return Next(_manager.context, *_tls);
        else return Next(_manager.context);
    }

    bool _failed(const boost::system::error_code& ec) {
        if (_closed) return true;
        if (!ec) return false;
        close_now();
        return true;
    }

    // Closing the TCP layer aborts any pending operation.
    void _shut_socket() override { beast::get_lowest_layer(_stream).close(); }

    void _handshake() {
        if constexpr (is_tls) {
            // As in the WebSocket client, this sets the server name, verifies the peer, and
            // requires the certificate to name the host.
            if (!SSL_set_tlsext_host_name(_stream.native_handle(), _host.c_str())) {
                close_now();
                return;
            }
            _stream.set_verify_mode(ssl::verify_peer);
            _stream.set_verify_callback(ssl::host_name_verification(_host));
            _stream.async_handshake(ssl::stream_base::client, [self = _self()](boost::system::error_code ec) {
                if (self->_failed(ec)) return;
                self->_write();
            });
        } else {
            _write();
        }
    }

    void _write() {
        http::async_write(_stream, _request, [self = _self()](boost::system::error_code ec, size_t) {
            if (self->_failed(ec)) return;
            self->_read();
        });
    }

    void _read() {
        _parser.emplace();
        _parser->header_limit(static_cast<uint32_t>(std::min<size_t>(_limits.max_message_size, 16 * 1024)));
        _parser->body_limit(_limits.max_message_size);
        // A header or body over the bounds fails the read, which closes the connection without a
        // response event.
        http::async_read(_stream, _buffer, *_parser, [self = _self()](boost::system::error_code ec, size_t) {
            if (self->_failed(ec)) return;
            const auto& answer = self->_parser->get();
            kv_NetEvent event;
            event.type = kv_NetEventType::http_response;
            event.status = static_cast<int>(answer.result_int());
            // data points into the parser's body and is valid only while the event is being
            // handled.
            event.data = reinterpret_cast<const uint8_t*>(answer.body().data());
            event.size = answer.body().size();
            event.headers = headers_of(answer);
            self->emit(event);
            // After the response event the connection closes, and its handler also receives a
            // close event.
            self->close_now();
        });
    }

    std::shared_ptr<ssl::context> _tls;
    Next _stream;
    kv_str _host;
    http::request<http::string_body> _request;
    beast::flat_buffer _buffer;
    std::optional<http::response_parser<http::string_body>> _parser;
};

class Listener final : public NetConnBase {
public:
    // The handler, limits and TLS context are handed on to every connection this listener starts.
    Listener(kv_NetManager::Impl& manager, std::shared_ptr<kv_NetHandler> handler, const kv_NetLimits& limits,
             std::shared_ptr<ssl::context> tls)
        : NetConnBase(manager, std::move(handler), limits), _acceptor(manager.context), _tls(std::move(tls)) {}

    bool open(const tcp::endpoint& endpoint) {
        boost::system::error_code ec;
        _acceptor.open(endpoint.protocol(), ec);
        // reuse_address lets the port be bound again while earlier sockets on it linger. A failing
        // step skips the rest and makes open answer false.
        if (!ec) _acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) _acceptor.bind(endpoint, ec);
        if (!ec) _acceptor.listen(net::socket_base::max_listen_connections, ec);
        return !ec;
    }

    void accept_next() {
        // Each accepted socket re-arms the accept at once, so one accept is pending at a time.
        _acceptor.async_accept([self = std::static_pointer_cast<Listener>(shared_from_this())](
                                   boost::system::error_code ec, tcp::socket socket) {
            // A closed listener ends the chain, and the socket handed to this handler is dropped.
            if (self->_closed) return;
            if (ec) {
                // Out of descriptors and the like: try again at the next poll instead of spinning in this one.
                self->_retry_accept = true;
                return;
            }
            self->_take(std::move(socket));
            self->accept_next();
        });
    }

    void after_poll() override {
        if (!_retry_accept || _closed) return;
        _retry_accept = false;
        accept_next();
    }

    uint16_t local_port() const override {
        boost::system::error_code ec;
        const auto ep = _acceptor.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }

private:
    void _take(tcp::socket&& socket) {
        boost::system::error_code ec;
        // A socket whose remote address cannot be read is closed like one over the bounds.
        const net::ip::address remote = socket.remote_endpoint(ec).address();
        // Sockets past a bound are closed at once, before any event is raised. With 2 per address
        // allowed, a third from the same address is refused while two are live.
        if (ec || _live->total >= _limits.max_connections || _live->from(remote) >= _limits.max_connections_per_address) {
            socket.close(ec);
            return;
        }
        // Whether the listener has TLS decides the type of every connection it starts.
        if (_tls) {
            auto c = std::make_shared<WSConn<TLSStream>>(_manager, _handler, _limits, std::move(socket), _tls);
            _start(c, remote);
        } else {
            auto c = std::make_shared<WSConn<PlainStream>>(_manager, _handler, _limits, std::move(socket), nullptr);
            _start(c, remote);
        }
    }

    template <class C>
    void _start(const std::shared_ptr<C>& conn, const net::ip::address& remote) {
        // The connection is counted and added to the manager before start_server, so the accept
        // event sees it counted and a close during that event releases its slot.
        conn->_live = _live;
        conn->_remote = remote;
        conn->_remote_text = remote.to_string();
        _live->add(remote);
        _manager.add(conn);
        conn->start_server();
    }

    void _shut_socket() override {
        boost::system::error_code ignored;
        _acceptor.close(ignored);
    }
    bool _raises_events() const override { return false; }

    tcp::acceptor _acceptor;
    std::shared_ptr<ssl::context> _tls;
    bool _retry_accept = false;
    // This listener's own count, shared with each connection it starts. The base class's _live of
    // the listener itself stays empty, so closing the listener removes no count.
    std::shared_ptr<LiveConnections> _live = std::make_shared<LiveConnections>();
};

// A context for either side; null (reported) when the PEM text does not load.
std::shared_ptr<ssl::context> make_tls_context(const kv_NetTLS& tls, bool server) {
    auto context = std::make_shared<ssl::context>(server ? ssl::context::tls_server : ssl::context::tls_client);
    // Protocol versions below TLS 1.2 are switched off on both sides.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // A server loads its certificate chain and private key from PEM text in memory; each step runs
    // only if the one before it succeeded.
    if (server) {
        context->use_certificate_chain(net::buffer(tls.cert_chain_pem), ec);
        if (!ec) context->use_private_key(net::buffer(tls.key_pem), ssl::context::pem, ec);
    } else {
        context->set_verify_mode(ssl::verify_peer, ec);
        if (!ec) {
            // A client verifies the peer against the given CA text, or against the system's
            // default paths when no CA text is given.
            if (tls.ca_pem.empty()) context->set_default_verify_paths(ec);
            else context->add_certificate_authority(net::buffer(tls.ca_pem), ec);
        }
    }
    if (ec) {
        kv_print("kv_NetManager: TLS setup failed: %s\n", ec.message().c_str());
        return nullptr;
    }
    return context;
}

}  // namespace

kv_NetManager::kv_NetManager() : _impl(std::make_unique<Impl>()) {}

kv_NetManager::~kv_NetManager() {
    // Passing false means no close events are raised while the manager goes away.
    for (auto& conn : _impl->conns) conn->close_now(false);
    // Completion handlers of the closed sockets still hold their connections; let them finish.
    _impl->context.restart();
    _impl->context.poll();
    _impl->conns.clear();
}

void kv_NetManager::poll() {
    if (_impl->context.stopped()) _impl->context.restart();
    // A bounded batch: under a flood of connections new handlers are always ready, and a poll
    // that ran until none were would never give its owner's loop its turn.
    constexpr size_t MAX_HANDLERS_PER_POLL = 4096;  // far above a frame's worth for hundreds of connections
    // Runs at most this many ready handlers; the rest wait for the next poll.
    for (size_t i = 0; i < MAX_HANDLERS_PER_POLL && _impl->context.poll_one() > 0; ++i) {
    }
    // A copy: close handlers may open new connections.
    const auto current = _impl->conns;
    for (const auto& conn : current) {
        // Connections flagged by set_closing or a full queue are closed here and raise their close
        // event; after_poll lets a listener re-arm a failed accept.
        if (conn->is_closing() && !conn->closed()) conn->close_now();
        conn->after_poll();
    }
    // The manager's reference is dropped here, so a kv_NetConn pointer handed out must not be
    // relied on after the poll in which its connection closed.
    std::erase_if(_impl->conns, [](const std::shared_ptr<NetConnBase>& conn) { return conn->closed(); });
}

// Counts listeners as well as connections, including any closed since the last poll.
size_t kv_NetManager::connection_count() const { return _impl->conns.size(); }

kv_NetConn* kv_NetManager::listen(const kv_str& url, kv_NetHandler handler, const kv_NetLimits& limits,
                                  const kv_NetTLS* tls) {
    kv_NetURL parsed;
    // A listen address uses the http or https scheme, and https without tls fails.
    if (!kv_net_parse_url(url, "http", "https", parsed)) {
        kv_print("kv_NetManager: bad listen address: %s\n", url.c_str());
        return nullptr;
    }
    std::shared_ptr<ssl::context> tls_context;
    if (parsed.secure) {
        KV_FAIL_COND_NULL_V(tls, nullptr);
        tls_context = make_tls_context(*tls, true);
        if (!tls_context) return nullptr;
    }
    boost::system::error_code ec;
    // The host must be a literal IP address; names are not resolved here.
    const auto address = net::ip::make_address(parsed.host, ec);
    if (ec) {
        kv_print("kv_NetManager: bad listen address: %s\n", url.c_str());
        return nullptr;
    }
    auto listener = std::make_shared<Listener>(*_impl, std::make_shared<kv_NetHandler>(std::move(handler)), limits,
                                               std::move(tls_context));
    // If opening fails, nothing else holds the listener, so it is freed on return.
    if (!listener->open(tcp::endpoint(address, parsed.port))) {
        kv_print("kv_NetManager: cannot listen on %s\n", url.c_str());
        return nullptr;
    }
    listener->accept_next();
    _impl->add(listener);
    // The returned pointer stays valid while the manager holds the listener.
    return listener.get();
}

kv_NetConn* kv_NetManager::ws_connect(const kv_str& url, kv_NetHandler handler, const kv_NetLimits& limits,
                                      const kv_NetTLS* tls) {
    kv_NetURL parsed;
    if (!kv_net_parse_url(url, "ws", "wss", parsed)) {
        kv_print("kv_NetManager: bad WebSocket URL: %s\n", url.c_str());
        return nullptr;
    }
    auto shared_handler = std::make_shared<kv_NetHandler>(std::move(handler));
    if (parsed.secure) {
        // Without tls, a default-constructed kv_NetTLS is used for the client context.
        auto context = make_tls_context(tls ? *tls : kv_NetTLS{}, false);
        if (!context) return nullptr;
        auto conn = std::make_shared<WSConn<TLSStream>>(*_impl, shared_handler, limits, std::move(context));
        // Added to the manager before start_client, so the list holds it while its first operation
        // is pending.
        _impl->add(conn);
        conn->start_client(parsed.host, parsed.port, parsed.target);
        return conn.get();
    }
    auto conn = std::make_shared<WSConn<PlainStream>>(*_impl, shared_handler, limits, nullptr);
    _impl->add(conn);
    conn->start_client(parsed.host, parsed.port, parsed.target);
    return conn.get();
}

kv_NetConn* kv_NetManager::http_request(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers,
                                        const kv_str& body, kv_NetHandler handler, const kv_NetLimits& limits,
                                        const kv_NetTLS* tls) {
    kv_NetURL parsed;
    // The URL, target, method and every header are checked first, so nothing unclean reaches the
    // request.
    if (const char* refusal = kv_net_check_request(url, method, headers, parsed)) {
        kv_print("kv_NetManager: %s\n", refusal);
        return nullptr;
    }
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(parsed.target);
    // The request is sent as HTTP/1.0.
    request.version(10);
    // Host carries only the host name, without the port. Because set overwrites, a caller's Host
    // header replaces it.
    request.set(http::field::host, parsed.host);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    // Stated for every method, a GET's 0 included.
    request.content_length(body.size());

    auto shared_handler = std::make_shared<kv_NetHandler>(std::move(handler));
    if (parsed.secure) {
        auto context = make_tls_context(tls ? *tls : kv_NetTLS{}, false);
        if (!context) return nullptr;
        auto conn = std::make_shared<HttpConn<TLSStream>>(*_impl, shared_handler, limits, std::move(context));
        _impl->add(conn);
        conn->start(parsed.host, parsed.port, std::move(request));
        return conn.get();
    }
    auto conn = std::make_shared<HttpConn<PlainStream>>(*_impl, shared_handler, limits, nullptr);
    _impl->add(conn);
    conn->start(parsed.host, parsed.port, std::move(request));
    return conn.get();
}
