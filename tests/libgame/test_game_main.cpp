/*
 * Checks the game's entry points against the process command line: the server role comes from an
 * exact "--server" argument, _kv_game_init hands a server or client execution head to the given
 * callback, and _kv_game_shutdown hands null back through the same callback. The packet registry
 * and the physics service exist only between those two calls, so each test sets the command line
 * before init and pairs every init with a shutdown.
 */
#include <gtest/gtest.h>

#include "kavel/gmps/physim_api.h"
#include "kavel/kv_main.h"
#include "libgame/client/client_exec_head.h"
#include "libgame/game_main.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/server/server_exec_head.h"
#include "tests/support/test_env.h"

namespace {

// Set by receive: init passes the new head, and shutdown passes null, as the checks below expect.
GameAPI* g_received = nullptr;
void receive(GameAPI* api) { g_received = api; }

bool server_role_for(std::vector<const char*> args) {
    // The vector's pointers are handed over as argc/argv, and the role is read only afterwards.
    kv_set_command_line(static_cast<int>(args.size()), args.data());
    return kd_is_server_role();
}

}  // namespace

TEST(GameMain, ServerRoleNeedsTheExactArgument) {
    struct Case {
        std::vector<const char*> args;
        bool server;
    };
    const std::vector<Case> cases = {
        {{"keldrift"}, false},
        {{"keldrift", "--server"}, true},
        {{"keldrift", "--headless", "--launch-config", "@x.xcf", "--server"}, true},
        {{"keldrift", "--server", "--server"}, true},
        {{"--server"}, true},  // the program path is scanned too
        {{"keldrift", "--Server"}, false},
        {{"keldrift", "--server=1"}, false},
        {{"keldrift", "-server"}, false},
        {{"keldrift", "--serve"}, false},
    };
    for (const Case& c : cases) {
        // The message shows the last argument, which is the one each case varies.
        EXPECT_EQ(server_role_for(c.args), c.server) << (c.args.size() > 1 ? c.args.back() : c.args[0]);
    }
}

TEST(GameMain, InitHandsOverTheHeadAndShutdownTakesItBack) {
    const char* server_args[] = {"keldrift", "--server"};
    kv_set_command_line(2, server_args);
    _kv_game_init(receive);
    ASSERT_NE(g_received, nullptr);
    // The serialisation registry lives from game init to game shutdown.
    EXPECT_NE(pkt_registry_find("WorldStateRecord"), nullptr);
    EXPECT_NE(dynamic_cast<Server_ExecutionHead*>(g_received), nullptr);
    // Shutdown goes through the same callback, which resets g_received to null.
    _kv_game_shutdown(receive);
    EXPECT_EQ(g_received, nullptr);
    EXPECT_EQ(pkt_registry_find("WorldStateRecord"), nullptr);

    const char* client_args[] = {"keldrift"};
    kv_set_command_line(1, client_args);
    _kv_game_init(receive);
    EXPECT_NE(dynamic_cast<Client_ExecutionHead*>(g_received), nullptr);

    kd_StdoutCapture cap;
    cap.start();
    // Calling the head's own game_shutdown directly prints just this one line, and
    // _kv_game_shutdown afterwards still releases the head.
    g_received->game_shutdown();
    EXPECT_EQ(cap.stop(), "game_shutdown()\n");
    _kv_game_shutdown(receive);
}

TEST(GameMain, PhysicsServiceLivesFromInitToShutdown) {
    const char* args[] = {"keldrift"};
    kv_set_command_line(1, args);
    kd_StdoutCapture cap;
    cap.start();
    _kv_game_init(receive);
    _GMPS_Physim_API* physics = gmps_get_physim_api();
    ASSERT_NE(physics, nullptr);
    // The body is never freed, so that both shutdowns report it.
    const uint64_t body = physics->body_create(GMPS_BODY_DYNAMIC);
    physics->body_instantiate(body);  // the space already exists
    physics->body_set_position(body, {3, 4});
    EXPECT_EQ(physics->body_get_position(body), (kv_vec2{3, 4}));
    _kv_game_shutdown(receive);
    const std::string out = cap.stop();
    EXPECT_EQ(gmps_get_physim_api(), nullptr);
    // The body left behind is reported by the space's shutdown and again by the service's.
    EXPECT_NE(out.find("GMPS: 1 bodys were not freed upon exit!\nGMPS: 1 bodys were not freed upon exit!\n"),
              std::string::npos)
        << out;
}
