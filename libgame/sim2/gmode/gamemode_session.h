// What a game mode tells the server's account session: player counts and a game's results,
// and the user information the session has cached. A server without an account service
// installs none; the game mode then shows the results with default user information at once.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

// What the session knows of a user: the lookup's statistics, and apart from them the totals
// of the last results answer (0 until one names the user).
struct GameMode_UserInfo {
    kv_str username;
    int32_t level_stat = 1;
    int32_t xp_stat = 0;
    int32_t kill_count = 0;
    int32_t death_count = 0;
    int32_t win_count = 0;
    int32_t xp = 0;
    int32_t tot_kill_count = 0;
    int32_t tot_death_count = 0;
    int32_t tot_win_count = 0;
};

class GameMode_AccountSession {
public:
    virtual ~GameMode_AccountSession() = default;
    virtual void report_player_counts(int32_t players, int32_t max_players) = 0;
    // The session posts the JSON text and later calls dispatch_game_results on the game mode.
    virtual void post_game_results(const kv_str& results_json) = 0;
    // Cached information of a user, or null when the session knows nothing of it.
    virtual const GameMode_UserInfo* find_user(uint32_t user_id) const = 0;
};
