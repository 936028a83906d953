// The dedicated server's session with the account service: it identifies the server, keeps
// reporting its player count, looks up joining users and posts match results. The head drives
// it from game_init, game_frame and game_shutdown. A server without an account service runs a
// LAN match through Server_LanSession, which does nothing.
#pragma once

#include <cstdint>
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

// The session on the account service. Every answer is handled under the tag of its own request.
class Server_AccountSession final : public Server_Session,
                                    public GameMode_AccountSession,
                                    public KelNet_AccountLookup {
public:
    enum Tag : int32_t { TAG_PORT = 0, TAG_TOKEN = 1, TAG_SERVER_TEST = 2, TAG_KEEP_ALIVE = 3, TAG_USER = 4, TAG_RESULTS = 5 };
    static constexpr float KEEP_ALIVE_INTERVAL = 15.0f;
    static constexpr float PLAYER_REPORT_DELAY = 2.0f;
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
    void request_user(int32_t user_id) override;

    // The key test's answer line, or empty (reported) when there is none; the file is deleted.
    kv_str read_and_delete_keytest_output();

private:
    void _http_handler(const KelNet_HttpResponse& response);
    void _send(Tag tag, const kv_str& path, bool post, const kv_str& body, const kv_str& token);
    void _keep_alive();
    void _token_answer(const kv_JsonValue& json);
    void _results_answer(const kv_JsonValue& json);
    // Runs the key test script; false (reported) when it could not run, failed or hung.
    bool _run_keytest();

    Server_AccountSettings _settings;
    KelNet_HttpClient _http;
    gm_Timer* _keep_alive_timer = nullptr;
    bool _keep_alive_armed = false;
    kv_str _access_token;
    kv_str _refresh_token;
    int32_t _players = 0;
    int32_t _max_players = 0;
    uint16_t _port = 0;
    std::unordered_map<uint32_t, GameMode_UserInfo> _users;
};
