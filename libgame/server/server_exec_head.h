// The dedicated server's execution head: the GameAPI implementation of "--server". It reads
// the launch configuration, starts the world and the network server, and runs receive,
// simulate and broadcast every fixed step.
#pragma once

#include <memory>

#include "kavel/kv_gameapi.h"
#include "libgame/server/server_session.h"

class KelNet_Server;

class Server_ExecutionHead : public GameAPI {
public:
    void game_init() override;
    void game_frame() override;
    void game_tick() override;
    void game_post_tick() override;
    void game_frame_end() override {}
    void game_shutdown() override;

    KelNet_Server* get_server() const { return _server; }

private:
    // Owned by the object tree (a child of the root), which frees it before game_shutdown.
    KelNet_Server* _server = nullptr;
    // The account-service session; a LAN session until the server is given an account service.
    std::unique_ptr<Server_Session> _session;
};
