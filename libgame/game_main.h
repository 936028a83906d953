// The game's two entry functions: they create the game-side services and the execution
// head (server or client), and destroy them again in the reverse order.
#pragma once

#include "kavel/kv_gameapi.h"

void _kv_game_init(kv_game_api_callback callback);
void _kv_game_shutdown(kv_game_api_callback callback);

// True when an argument is exactly "--server" (no prefix, no case folding).
bool kd_is_server_role();
