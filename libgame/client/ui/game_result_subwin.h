// The end-of-match standings; a click on a row shows that player's details.
#pragma once

#include <vector>

#include "kavel/gm_ui.h"
#include "kavel/kv_xcfg.h"

class User_Info_SubWindow;

struct Game_Result_Entry {
    int32_t user_id = 0;
    kv_str username;
    int32_t level = 0;
    int32_t xp = 0;
    int32_t kill_count = 0;
    int32_t death_count = 0;
    int32_t win_count = 0;
};

class Game_Result_SubWindow : public UI_SubWindow {
public:
    // A results document cannot make the client hold more rows than this.
    static constexpr size_t MAX_RESULTS = 1024;

    explicit Game_Result_SubWindow(User_Info_SubWindow& user_info);

    void on_window_resized() override;
    void content() override;

    // Replaces the standings with the array's entries (objects with a "username" string; other
    // elements are skipped, missing numbers read as 0) and opens the window. Anything but an
    // array is reported and changes nothing.
    void data_popup(const kv_JsonValue& p_results);
    // Shows the player of that row in the user-info window.
    void pick_entry(size_t index);

    // "[lvl3] bob (250xp)"
    static kv_str entry_label(const Game_Result_Entry& entry);
    const std::vector<Game_Result_Entry>& get_results() const { return _results; }

private:
    User_Info_SubWindow& _user_info;
    std::vector<Game_Result_Entry> _results;
};
