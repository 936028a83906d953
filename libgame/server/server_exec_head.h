// The dedicated server's execution head: the GameAPI implementation of "--server".
#pragma once

#include "kavel/kv_gameapi.h"

class Server_ExecutionHead : public GameAPI {
public:
    void game_init() override {}
    void game_frame() override {}
    void game_tick() override {}
    void game_post_tick() override {}
    void game_frame_end() override {}
    void game_shutdown() override;
};
