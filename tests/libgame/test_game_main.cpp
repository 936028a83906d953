#include <gtest/gtest.h>

#include "kavel/kv_main.h"
#include "libgame/client/client_exec_head.h"
#include "libgame/game_main.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/server/server_exec_head.h"
#include "tests/support/test_env.h"

namespace {

GameAPI* g_received = nullptr;
void receive(GameAPI* api) { g_received = api; }

bool server_role_for(std::vector<const char*> args) {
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
    _kv_game_shutdown(receive);
    EXPECT_EQ(g_received, nullptr);
    EXPECT_EQ(pkt_registry_find("WorldStateRecord"), nullptr);

    const char* client_args[] = {"keldrift"};
    kv_set_command_line(1, client_args);
    _kv_game_init(receive);
    EXPECT_NE(dynamic_cast<Client_ExecutionHead*>(g_received), nullptr);

    kd_StdoutCapture cap;
    cap.start();
    g_received->game_shutdown();
    EXPECT_EQ(cap.stop(), "game_shutdown()\n");
    _kv_game_shutdown(receive);
}
