#include "libgame/client/client_exec_head.h"

#include "kavel/kv_msg.h"

void Client_ExecutionHead::game_shutdown() { kv_print("game_shutdown()\n"); }
