// The dedicated server's session with the account service: it identifies the server, keeps
// reporting its player count, looks up joining users and posts match results. The head drives
// it from game_init, game_frame and game_shutdown. A server without an account service runs a
// LAN match through Server_LanSession, which does nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "kavel/kv_types.h"
#include "libgame/net/kelnet_http_client.h"
#include "libgame/net/server/kelnet_server.h"
#include "libgame/sim2/gmode/gamemode_session.h"

class gm_Timer;

class Server_Session {
public:
    virtual ~Server_Session() = default;
    virtual void start() = 0;
    // Identifies the server to the account service; runs once, right after start().
    virtual void send_keytest_request() = 0;
    // Every frame: answers that arrived, and the keep-alive when it is due.
    virtual void frame_step() = 0;
    virtual void shutdown() = 0;
    // What the game mode and the network server report to; null keeps results and user ids
    // on this server.
    virtual GameMode_AccountSession* game_mode_session() = 0;
    virtual KelNet_AccountLookup* account_lookup() = 0;
};

class Server_LanSession final : public Server_Session {
public:
    void start() override {}
    void send_keytest_request() override {}
    void frame_step() override {}
    void shutdown() override {}
    GameMode_AccountSession* game_mode_session() override { return nullptr; }
    KelNet_AccountLookup* account_lookup() override { return nullptr; }
};

// What the account session needs to know of its server.
struct Server_AccountSettings {
    kv_str base_url;               // "http://HOST:PORT" or "https://..."
    int32_t server_id = 0;
    kv_str keytest_interpreter = "python3";
    kv_str keytest_script = "server_keytest.py";
    kv_str key_dir;        // where the key test keeps the server's key
    kv_str api_out_file;   // the key test's one-line answer, read once and deleted
    // A key test that has not ended by then is stopped: the server starts without a token.
    int keytest_timeout_ms = 10000;
};

// The session on the account service. Requests wait in the session's own bounded queue while
// the HTTP client has no room, and while the tokens are being renewed; every answer is handled
// with the request it answers. A keep-alive, lookup or results post refused for its token
// renews the tokens (refresh, else a new key test) and goes out once more.
class Server_AccountSession final : public Server_Session,
                                    public GameMode_AccountSession,
                                    public KelNet_AccountLookup {
public:
    enum Tag : int32_t { TAG_PORT = 0, TAG_TOKEN = 1, TAG_SERVER_TEST = 2, TAG_KEEP_ALIVE = 3, TAG_USER = 4, TAG_RESULTS = 5 };
    static constexpr float KEEP_ALIVE_INTERVAL = 15.0f;
    static constexpr float PLAYER_REPORT_DELAY = 2.0f;
    // Requests that wait to go out. When full, the waiting keep-alive gives way first (the next
    // one replaces it anyway), then the oldest user lookup (its player plays as a guest); a
    // results post never gives way to another request.
    static constexpr size_t WAITING_MAX = 64;
    explicit Server_AccountSession(Server_AccountSettings settings);

    void start() override;
    void send_keytest_request() override;
    void frame_step() override;
    void shutdown() override;
    GameMode_AccountSession* game_mode_session() override { return this; }
    KelNet_AccountLookup* account_lookup() override { return this; }

    // The port players join on, announced once the service knows the server.
    void set_announced_port(uint16_t port) { _port = port; }

    void report_player_counts(int32_t players, int32_t max_players) override;
    void post_game_results(const kv_str& results_json) override;
    const GameMode_UserInfo* find_user(uint32_t user_id) const override;
    void request_user(uint16_t peer_id, int32_t user_id) override;

    // The key test's answer line, or empty (reported) when there is none; the file is deleted.
    kv_str read_and_delete_keytest_output();
    // Requests waiting in the session's queue (not yet handed to the HTTP client).
    size_t waiting_requests() const { return _waiting.size(); }

private:
    struct Request {
        Tag tag = TAG_PORT;
        kv_str path;
        bool post = false;
        kv_str body;
        uint16_t peer_id = 0;  // lookups: the connection that claimed the user id
        int32_t user_id = 0;
        bool renewed = false;           // already refused once and sent again with renewed tokens
        uint32_t token_generation = 0;  // the tokens it went out with
    };
    enum class Renewal { none, refreshing, identifying };

    void _http_handler(const KelNet_HttpResponse& response);
    // `document` is null when the answer is no JSON.
    void _answer(Request& request, const KelNet_HttpResponse& response, const kv_JsonValue* document);
    // Queues a request (token requests at the front) and sends what can go out.
    void _enqueue(Request request, bool front = false);
    bool _make_room(const Request& incoming);
    void _pump();
    void _keep_alive();
    void _token_answer(const kv_JsonValue& json);
    void _results_answer(const kv_JsonValue& json);
    void _retry_after_renewal(Request request);
    void _token_refused();
    void _renewal_failed();
    // What a request that got no usable answer leaves behind.
    void _give_up(const Request& request);
    // Runs the key test and sends its answer for a token; false when it could not run.
    bool _identify();
    // Runs the key test script; false (reported) when it could not run, failed or hung.
    bool _run_keytest();

    Server_AccountSettings _settings;
    KelNet_HttpClient _http;
    gm_Timer* _keep_alive_timer = nullptr;
    bool _keep_alive_armed = false;
    kv_str _access_token;
    kv_str _refresh_token;
    uint32_t _token_generation = 0;
    Renewal _renewal = Renewal::none;
    int32_t _players = 0;
    int32_t _max_players = 0;
    uint16_t _port = 0;
    std::unordered_map<uint32_t, GameMode_UserInfo> _users;
    std::deque<Request> _waiting;
    bool _drop_reported = false;  // one report while the queue stays full
    std::unordered_map<int32_t, Request> _sent;  // by the HTTP client's tag
    uint32_t _next_tag = 0;
};
