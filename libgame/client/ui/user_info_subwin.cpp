/*
 * Shows a fixed-size window, centred on the game window, for the player last passed to
 * show_user_info. It lists the name, then the account id as a separator label, then the level and
 * the experience.
 */
#include "libgame/client/ui/user_info_subwin.h"

#include "kavel/kv_wmgr.h"

User_Info_SubWindow::User_Info_SubWindow() {
    name = "User_Info_SubWindow";
    title = "User Info";
    size = {180, 105};
    size_condition = COND_ALWAYS;
    window_flags = 258;  // no resize
    position = kv_wmgr_get_window_size() * 0.5f;
}

void User_Info_SubWindow::on_window_resized() { position = kv_wmgr_get_window_size() * 0.5f; }

void User_Info_SubWindow::content() {
    kv_imgui_text(_player.name);
    kv_imgui_separator_text("uID: " + std::to_string(_player.user_id));
    kv_imgui_text("Level: " + std::to_string(_player.level));
    kv_imgui_text("XP: " + std::to_string(_player.xp));
}

void User_Info_SubWindow::show_user_info(const kv_str& p_name, uint32_t p_user_id, int32_t p_level, int64_t p_xp) {
    // Each call overwrites the previous player, so the window only ever shows one.
    _player = {p_name, p_user_id, p_level, p_xp};
    open = true;
}
