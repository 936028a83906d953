// One player's name, account id, level and experience, opened from a row of the results.
#pragma once

#include "kavel/gm_ui.h"

struct User_Info_Player {
    kv_str name;
    uint32_t user_id = 0;
    int32_t level = 0;
    int64_t xp = 0;
};

class User_Info_SubWindow : public UI_SubWindow {
public:
    User_Info_SubWindow();

    void on_window_resized() override;
    void content() override;

    // Shows this player and opens the window.
    void show_user_info(const kv_str& p_name, uint32_t p_user_id, int32_t p_level, int64_t p_xp);
    const User_Info_Player& get_player() const { return _player; }

private:
    User_Info_Player _player;
};
