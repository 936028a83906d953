// The dedicated server's session with the account service: it identifies the server, keeps
// reporting its player count, looks up joining users and posts match results. The head drives
// it from game_init, game_frame and game_shutdown. A server without an account service runs a
// LAN match through Server_LanSession, which does nothing.
#pragma once

class GameMode_AccountSession;
class KelNet_AccountLookup;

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
