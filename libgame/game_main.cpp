#include "libgame/game_main.h"

#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_exec_head.h"
#include "libgame/net/kelnet_records.h"
#ifndef __EMSCRIPTEN__
#include "libgame/net/kelnet_enet.h"
#include "libgame/server/server_exec_head.h"
#endif

namespace {
GameAPI* g_execution_head = nullptr;
}

bool kd_is_server_role() {
    for (int i = 0; i < kv_get_argc(); ++i)
        if (kv_get_argv(i) == "--server") return true;
    return false;
}

void _kv_game_init(kv_game_api_callback callback) {
#ifndef __EMSCRIPTEN__
    // Without the UDP library the game still runs; only the UDP transport is missing.
    if (!kelnet_enet_initialize()) kv_print("[KelNet]::ERROR: Failed to initialize ENet library state!\n");
#endif

    // The physics service and the configuration table exist before the head, so that its
    // constructor and game_init can use both.
    auto* physics = new GMPS_Physim_Chipmunk();
    gmps_set_physim_api(physics);
    physics->space_create();

    pkt_registry_init();
    kv_vfs_build_cfg_assets("cfg");

#ifdef __EMSCRIPTEN__
    // A page is a client only.
    g_execution_head = new Client_ExecutionHead();
#else
    if (kd_is_server_role())
        g_execution_head = new Server_ExecutionHead();
    else
        g_execution_head = new Client_ExecutionHead();
#endif
    callback(g_execution_head);
}

void _kv_game_shutdown(kv_game_api_callback callback) {
    // The head's destructor unregisters it from the engine.
    delete g_execution_head;
    g_execution_head = nullptr;
    callback(nullptr);
#ifndef __EMSCRIPTEN__
    kelnet_enet_deinitialize();
#endif
    if (_GMPS_Physim_API* physics = gmps_get_physim_api()) {
        physics->space_destroy();
        delete physics;  // unregisters itself
    }
    pkt_registry_shutdown();
}
