// The arena rules: a last-player-standing match of at least three rounds on one map, with a
// sudden-death round between the two leaders when round wins are tied. The world space makes
// it the active game mode; it installs itself as the peer database's game mode hooks.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kavel/kv_polygon.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/sim2/gmode/gamemode.h"
#include "libgame/sim2/gmode/gamemode_session.h"
#include "libgame/sim2/s2_weapon_config.h"

class gm_Timer;
struct KD_MapSetup;

// What the arena reads of its map: where players start and where ground weapons may lie.
struct GameMode_MapSpawns {
    kv_PolyData player_spawns;
    kv_PolyData spawn_bounds;  // minimum corner, then maximum corner
    int32_t spawn_count = 0;   // ground weapons per batch; 8 when not positive

    static GameMode_MapSpawns from_map(const KD_MapSetup& setup);
};

// One row of a game's results, best first.
struct GameMode_ResultRow {
    uint32_t user_id = 0;
    int32_t kills = 0;
    int32_t deaths = 0;
    int32_t wins = 0;
};

class GameMode_Arena : public GameMode, public KelNet_GameModeHooks {
public:
    static constexpr float STATUS_DELAY = 5.0f;
    static constexpr float ROUND_DELAY = 4.0f;
    static constexpr int32_t MIN_ROUNDS = 3;
    static constexpr float MIN_ITEM_DISTANCE_SQUARED = 10000.0f;
    // Ground-weapon placement gives up on a point after this many draws.
    static constexpr int32_t MAX_PLACEMENT_ATTEMPTS = 64;

    // The weapons ground items are drawn from (the server passes every "w_" document); the
    // round time limit is kept within its bounds.
    GameMode_Arena(std::vector<Sim_WeaponConfig> weapon_cfg_list, GameMode_MapSpawns map_spawns,
                   GameMode_AccountSession* session = nullptr,
                   float round_time_limit = DEFAULT_ROUND_TIME_LIMIT);
    ~GameMode_Arena() override;

    std::pair<float, float> get_player_limits() const override { return {2.0f, 25.0f}; }
    void start_mode() override;
    void register_player(uint16_t p_id) override;
    void unregister_player(uint16_t p_id) override;
    void tick(float dt) override;
    bool can_start_game() const override;
    void start_game() override;
    void end_game() override;
    void reset_game() override;
    void vcc_death_callback(PlayerRecord& p_dead) override;

    void peer_joined(uint16_t peer_id) override { register_player(peer_id); }
    void peer_left(uint16_t peer_id) override { unregister_player(peer_id); }
    void user_cache_poll(uint16_t peer_id, int32_t user_id) override;

    void _poll_user_cache(uint16_t p_id, uint32_t p_user_id);
    void report_player_counts();
    void server_announced() override { report_player_counts(); }
    // Shows the last game's results to every client, with the session's user information.
    void dispatch_game_results() override;

    const std::vector<PlayerRecord>& get_players() const { return _players; }
    const PlayerRecord* find_player(uint16_t p_id) const;
    const std::vector<GameMode_ResultRow>& get_last_results() const { return _last_results; }
    bool is_in_progress() const { return _in_progress; }
    int32_t get_rounds() const { return _rounds; }
    // Games that ended with results since the mode started.
    int32_t get_games_ended() const { return _games_ended; }
    float get_round_time_limit() const { return _round_time_limit; }
    bool is_sudden_death_pending() const { return _sudden_death; }
    kv_str get_last_results_json() const { return _last_results_json; }

private:
    PlayerRecord* _get_player_internal(uint16_t p_id);
    PlayerRecord* _register_player_internal(uint16_t p_id);
    void _unregister_player_internal(uint16_t p_id);
    Sim_DuvedCharacter* _player_vcc(uint16_t p_id) const;
    Sim_DuvedCharacter* _instantiate_player_vcc_internal(uint16_t p_id);
    void _set_player_spectate_peer_internal(uint16_t p_id, uint16_t p_target);
    void __vcc_death_callback_base(Sim_DuvedCharacter* p_vcc);
    void _send_status(const char* text);
    void _new_round();
    void create_ground_weapons();
    int32_t _get_item_spawn_count();
    // Ends the round when at most one player is left alive in a running game.
    void _check_round_end();
    // The round's time ran out: the one survivor with the most health wins it, else nobody.
    void _round_out_of_time();
    // Scores the round (a winner may be none) and starts the next one or decides the game.
    void _finish_round(PlayerRecord* winner);
    void _decide_game_winner();
    // Holds every character out of play and starts the delay before the next game.
    void _announce_game();
    // Without a game every player's character is alive and free to move.
    void _release_players();
    // Each client that watches another player, or stopped watching, since it was last told (or
    // whose next round moved) is told whom it watches and when the next round starts.
    void _tell_watchers();
    // The account name when the session knows it, else "Player N" or "Computer N" by peer id.
    kv_str _player_name(uint16_t p_id) const;
    // Seconds until the next round may start (0: none is due), and whether exactly then.
    float _next_round_seconds(bool& exact) const;

    std::vector<Sim_WeaponConfig> s_weaponCfgList;
    GameMode_MapSpawns _map;
    GameMode_AccountSession* _session = nullptr;
    std::vector<PlayerRecord> _players;  // registration order is the table's order
    gm_Timer* _status_timer = nullptr;
    gm_Timer* _round_timer = nullptr;
    gm_Timer* _round_limit_timer = nullptr;
    float _round_time_limit = DEFAULT_ROUND_TIME_LIMIT;
    bool _in_progress = false;
    bool _round_over = false;
    int32_t _rounds = 0;
    int32_t _games_ended = 0;
    bool _sudden_death = false;        // the next round is a sudden death
    bool _sudden_death_round = false;  // the current round is one
    uint16_t _tied_a = 0;
    uint16_t _tied_b = 0;
    std::vector<GameMode_ResultRow> _last_results;
    kv_str _last_results_json;
    // What each client was last told it watches, and in which round timing (moved on by every
    // round start and end).
    struct WatchTold {
        int16_t target = 0;
        uint32_t timing = 0;
    };
    std::unordered_map<uint16_t, WatchTold> _watch_told;
    uint32_t _round_timing = 0;
};
