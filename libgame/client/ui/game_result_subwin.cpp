/*
 * Shows the end-of-match standings in a four-column table filled from a JSON array. data_popup
 * replaces the rows and opens the window, content draws them each frame, and a clicked row goes
 * through pick_entry to the user-info window.
 */
#include "libgame/client/ui/game_result_subwin.h"

#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "libgame/client/ui/user_info_subwin.h"

namespace {
// Row backgrounds, inner and outer borders both ways, fixed-fit sizing, horizontal scrolling.
constexpr int32_t TABLE_FLAGS = 16787392;
constexpr int32_t COLUMN_FIXED_WIDTH = 16;
constexpr int32_t COLUMN_STRETCH = 8;
constexpr int32_t ROW_SELECTABLE_FLAGS = 18;  // span all columns, allow overlap
}  // namespace

Game_Result_SubWindow::Game_Result_SubWindow(User_Info_SubWindow& user_info) : _user_info(user_info) {
    name = "Game_Result_SubWindow";
    title = "Game Results";
    size = {640, 480};
    closable = false;
    size_condition = COND_ALWAYS;
    window_flags = 258;  // no resize
    // Centred on the window here, and again by on_window_resized.
    position = kv_wmgr_get_window_size() * 0.5f;
}

void Game_Result_SubWindow::on_window_resized() { position = kv_wmgr_get_window_size() * 0.5f; }

kv_str Game_Result_SubWindow::entry_label(const Game_Result_Entry& entry) {
    return "[lvl" + std::to_string(entry.level) + "] " + entry.username + " (" + std::to_string(entry.xp) + "xp)";
}

void Game_Result_SubWindow::content() {
    // If the table is not begun, nothing else is drawn and end_table is not called.
    if (!kv_imgui_begin_table("game_standings", 4, TABLE_FLAGS)) return;
    kv_imgui_table_setup_column("Username", COLUMN_FIXED_WIDTH);
    for (const char* column : {"Kills", "Deaths", "Rounds Won"}) kv_imgui_table_setup_column(column, COLUMN_STRETCH);
    kv_imgui_table_headers_row();

    for (size_t i = 0; i < _results.size(); ++i) {
        const Game_Result_Entry& entry = _results[i];
        kv_imgui_table_next_row();
        // Using the row index as the id keeps selectables apart even when two rows have the same
        // label.
        kv_imgui_push_id(static_cast<int32_t>(i));
        kv_imgui_table_next_column();
        if (kv_imgui_selectable(entry_label(entry), ROW_SELECTABLE_FLAGS)) pick_entry(i);
        for (int32_t value : {entry.kill_count, entry.death_count, entry.win_count}) {
            kv_imgui_table_next_column();
            kv_imgui_text(std::to_string(value));
        }
        kv_imgui_pop_id();
    }
    kv_imgui_end_table();
}

void Game_Result_SubWindow::data_popup(const kv_JsonValue& p_results) {
    // A non-array is reported and returns before the old rows are cleared.
    KV_FAIL_COND_TRUE(!p_results.IsArray());
    _results.clear();
    for (const kv_JsonValue& element : p_results.GetArray()) {
        // The cap counts kept entries, so skipped elements do not use it up.
        if (_results.size() >= MAX_RESULTS) break;
        if (!element.IsObject()) continue;
        Game_Result_Entry entry;
        // Elements without a readable username are dropped; the other fields keep 0 when absent.
        if (!kv_xcfg_read(element, "username", entry.username)) continue;
        kv_xcfg_read(element, "user_id", entry.user_id);
        kv_xcfg_read(element, "level_stat", entry.level);
        kv_xcfg_read(element, "xp_stat", entry.xp);
        kv_xcfg_read(element, "kill_count", entry.kill_count);
        kv_xcfg_read(element, "death_count", entry.death_count);
        kv_xcfg_read(element, "win_count", entry.win_count);
        _results.push_back(std::move(entry));
    }
    open = true;
}

void Game_Result_SubWindow::pick_entry(size_t index) {
    // An out-of-range index is reported and shows nothing.
    KV_FAIL_COND_TRUE(index >= _results.size());
    const Game_Result_Entry& entry = _results[index];
    _user_info.show_user_info(entry.username, static_cast<uint32_t>(entry.user_id), entry.level, entry.xp);
}
