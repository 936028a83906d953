#include "libgame/game_main.h"

#include "kavel/kv_main.h"
#include "libgame/client/client_exec_head.h"
#include "libgame/server/server_exec_head.h"

namespace {
GameAPI* g_execution_head = nullptr;
}

bool kd_is_server_role() {
    for (int i = 0; i < kv_get_argc(); ++i)
        if (kv_get_argv(i) == "--server") return true;
    return false;
}

void _kv_game_init(kv_game_api_callback callback) {
    if (kd_is_server_role())
        g_execution_head = new Server_ExecutionHead();
    else
        g_execution_head = new Client_ExecutionHead();
    callback(g_execution_head);
}

void _kv_game_shutdown(kv_game_api_callback callback) {
    // The head's destructor unregisters it from the engine.
    delete g_execution_head;
    g_execution_head = nullptr;
    callback(nullptr);
}
