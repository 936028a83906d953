// The dedicated server's execution head: the GameAPI implementation of "--server". It reads
// the launch configuration, starts the world and the network server, and runs receive,
// simulate and broadcast every fixed step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kavel/kv_gameapi.h"
#include "libgame/net/server/kelnet_web_files.h"
#include "libgame/server/server_agones.h"
#include "libgame/server/server_metrics.h"
#include "libgame/server/server_session.h"

class KelNet_Server;

class Server_ExecutionHead : public GameAPI {
public:
    void game_init() override;
    void game_frame_begin() override {}
    void game_frame() override;
    void game_tick() override;
    void game_post_tick() override;
    void game_frame_end() override {}
    void game_shutdown() override;

    KelNet_Server* get_server() const { return _server; }

    // The process exit status when the server cannot listen on its port.
    static constexpr int LISTEN_FAILED_EXIT_CODE = 2;

private:
    // True when both transports listen; else reports the port and requests the stall that
    // ends the process.
    bool _serving_both_transports(uint16_t port);
    // Under Agones with one game per server: Shutdown once the arena's game has ended.
    void _agones_frame();
    Server_MetricFigures _metric_figures() const;

    // Owned by the object tree (a child of the root), which frees it before game_shutdown.
    KelNet_Server* _server = nullptr;
    // Kept each tick: the network server goes with the tree before the shutdown report.
    size_t _largest_send_queue = 0;
    // The account-service session; a LAN session until the server is given an account service.
    std::unique_ptr<Server_Session> _session;
    // Set when the environment names an Agones SDK.
    std::unique_ptr<Server_Agones> _agones;
    // Set when the launch configuration asks for metrics and the endpoint listens.
    std::unique_ptr<Server_Metrics> _metrics;
    // The browser client's files, when the launch configuration asks for them.
    std::unique_ptr<KelNet_WebFiles> _web_files;
    std::chrono::steady_clock::time_point _tick_start;
};
