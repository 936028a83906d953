// The rules of a match. The world space creates the active game mode when it initialises,
// starts it once and ticks it at the start of every fixed tick; the peer database tells it
// who joins and leaves.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

class Sim_DuvedCharacter;

// A player of the match, playing or watching.
struct PlayerRecord {
    uint16_t id = 0;  // peer id, also the character's sim id
    bool alive = false;
    int32_t kills = 0;
    int32_t deaths = 0;
    int32_t wins = 0;
    uint32_t user_id = 0;  // account user id, 0 until known
};

class GameMode {
public:
    // A round that nobody wins by fighting ends when its time limit runs out (seconds).
    static constexpr float DEFAULT_ROUND_TIME_LIMIT = 120.0f;
    static constexpr float MIN_ROUND_TIME_LIMIT = 10.0f;
    static constexpr float MAX_ROUND_TIME_LIMIT = 3600.0f;
    // Every round has a limit: a setting out of bounds is brought within them, and one that
    // is no number gives the default.
    static float bounded_round_time_limit(float seconds) {
        if (!std::isfinite(seconds)) return DEFAULT_ROUND_TIME_LIMIT;
        return std::clamp(seconds, MIN_ROUND_TIME_LIMIT, MAX_ROUND_TIME_LIMIT);
    }

    virtual ~GameMode() = default;
    // (minimum, maximum) players.
    virtual std::pair<float, float> get_player_limits() const = 0;
    // Once, after the world's containers exist.
    virtual void start_mode() = 0;
    virtual void register_player(uint16_t p_id) = 0;
    virtual void unregister_player(uint16_t p_id) = 0;
    // Every fixed tick, after the projectiles moved and before input is read.
    virtual void tick(float dt) = 0;
    virtual bool can_start_game() const = 0;
    virtual void start_game() = 0;
    virtual void end_game() = 0;
    virtual void reset_game() = 0;
    // A player's character died; its record is already marked dead.
    virtual void vcc_death_callback(PlayerRecord& p_dead) = 0;
    // The account service knows the server now: the mode reports its player counts.
    virtual void server_announced() {}
    // The account session has the users' information for the last results: show them.
    virtual void dispatch_game_results() {}
};
