#include "libgame/server/server_exec_head.h"

#include "kavel/kv_msg.h"

void Server_ExecutionHead::game_shutdown() { kv_print("game_shutdown()\n"); }
