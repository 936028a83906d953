/*
 * Runs the arena rules on three fixed timers: the status timer counts down the pause before a
 * game, the round timer the pause between rounds, and the round-limit timer a round's time in
 * play, and tick acts on whichever ran out. Players live in a vector in registration order, keyed
 * by peer id, which is also each character's sim id. Character deaths come back through the
 * callback set when a character is made; they update kills, deaths and spectating, and may finish
 * the round. After MIN_ROUNDS rounds the game is decided or a sudden death between two tied
 * players is scheduled. start_mode must run before anything that touches the timers, and end_game
 * ranks the players, stores the results and resets before the next game is announced.
 */
#include "libgame/sim2/gmode/gamemode_arena.h"

#include <algorithm>

#include "kavel/gm_timer.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_random.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"
#include "libgame/sim2/s2_weapon.h"

namespace {

// Each timer is made in fixed mode and hung under the world tree's root when a root exists; with
// none it stays detached.
gm_Timer* make_fixed_timer() {
    auto* timer = new gm_Timer();
    timer->mode = gm_Timer::MODE_FIXED;
    if (gm_Object* root = wtree_get_root()) root->add_child(timer);
    return timer;
}

// Squared distance needs no square root. With MIN_ITEM_DISTANCE_SQUARED at 10000, points (0,0) and
// (60,80) give 3600 + 6400 = 10000, which is not below the limit, so they count as clear.
float distance_squared(kv_vec2 a, kv_vec2 b) {
    const kv_vec2 d = a - b;
    return d.x * d.x + d.y * d.y;
}

}  // namespace

GameMode_MapSpawns GameMode_MapSpawns::from_map(const KD_MapSetup& setup) {
    return {setup.player_spawns, setup.spawn_bounds, setup.spawn_count};
}

// The limit passes through bounded_round_time_limit: 5 becomes 10, 5000 becomes 3600, and NaN
// becomes 120.
GameMode_Arena::GameMode_Arena(std::vector<Sim_WeaponConfig> weapon_cfg_list, GameMode_MapSpawns map_spawns,
                               GameMode_AccountSession* session, float round_time_limit)
    : s_weaponCfgList(std::move(weapon_cfg_list)),
      _map(std::move(map_spawns)),
      _session(session),
      _round_time_limit(bounded_round_time_limit(round_time_limit)) {}

// Undoes the hook installation made by start_mode.
GameMode_Arena::~GameMode_Arena() { kelnet_set_game_mode_hooks(nullptr); }

// Must run before tick can act and before any round or announcement, because every timer is
// created here and the round and announcement code uses them without a null check. A map without
// spawn points is only reported; can_start_game then refuses every game.
void GameMode_Arena::start_mode() {
    _status_timer = make_fixed_timer();
    _round_timer = make_fixed_timer();
    _round_limit_timer = make_fixed_timer();
    _status_timer->duration = STATUS_DELAY;
    _round_timer->duration = ROUND_DELAY;
    _round_limit_timer->duration = _round_time_limit;
    _rounds = 0;
    if (_map.player_spawns.empty())
        KV_ERROR_AT("the map has no player spawn points: no game can start");
    kelnet_set_game_mode_hooks(this);
}

// Linear search by peer id. The pointer returned points into _players and is invalid after any
// push_back or erase on it.
const PlayerRecord* GameMode_Arena::find_player(uint16_t p_id) const {
    const auto it = std::find_if(_players.begin(), _players.end(), [&](const PlayerRecord& r) { return r.id == p_id; });
    return it == _players.end() ? nullptr : &*it;
}

PlayerRecord* GameMode_Arena::_get_player_internal(uint16_t p_id) {
    return const_cast<PlayerRecord*>(find_player(p_id));
}

// A duplicate id is reported and yields null without touching the list. The pointer returned is to
// the new last element and holds only until _players changes.
PlayerRecord* GameMode_Arena::_register_player_internal(uint16_t p_id) {
    if (find_player(p_id)) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_players.count(p_id) > 0", "nullptr");
        return nullptr;
    }
    PlayerRecord record;
    record.id = p_id;
    _players.push_back(record);
    report_player_counts();
    return &_players.back();
}

// Dropping the watch record means a peer that rejoins with the same id starts from an empty
// record.
void GameMode_Arena::_unregister_player_internal(uint16_t p_id) {
    if (!find_player(p_id)) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_players.count(p_id) < 1", nullptr);
        return;
    }
    std::erase_if(_players, [&](const PlayerRecord& r) { return r.id == p_id; });
    _watch_told.erase(p_id);
    report_player_counts();
}

// Reports the current count against the maximum of the player limits, 25 for the arena; without a
// session nothing is reported.
void GameMode_Arena::report_player_counts() {
    if (_session)
        _session->report_player_counts(static_cast<int32_t>(_players.size()),
                                       static_cast<int32_t>(get_player_limits().second));
}

// The character table is keyed by sim id, which equals the peer id, so a record's id finds its
// character; null when it has none.
Sim_DuvedCharacter* GameMode_Arena::_player_vcc(uint16_t p_id) const {
    const auto& table = Sim_WorldSpace::get_character_table();
    const auto it = table.find(p_id);
    return it == table.end() ? nullptr : it->second;
}

// Needs both a peer and a player record. The character it makes routes its deaths to
// __vcc_death_callback_base through a lambda that captures this mode.
Sim_DuvedCharacter* GameMode_Arena::_instantiate_player_vcc_internal(uint16_t p_id) {
    KelPeer* kelPeer = get_peer(p_id);
    KV_FAIL_COND_NULL_V(kelPeer, nullptr);
    if (!find_player(p_id)) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_players.count(p_id) < 1", "nullptr");
        return nullptr;
    }
    Sim_DuvedCharacter* vcc = kelPeer->vcc_instantiate();
    KV_FAIL_COND_NULL_V(vcc, nullptr);
    vcc->set_death_callback([this](Sim_DuvedCharacter* dead) { __vcc_death_callback_base(dead); });
    return vcc;
}

// Target 0 means watching nobody, as _tell_watchers reads it; the id is narrowed to the peer's
// signed 16-bit field.
void GameMode_Arena::_set_player_spectate_peer_internal(uint16_t p_id, uint16_t p_target) {
    KelPeer* kelPeer = get_peer(p_id);
    KV_FAIL_COND_NULL(kelPeer);
    kelPeer->spectate_peer_id = static_cast<int16_t>(p_target);
}

void GameMode_Arena::_send_status(const char* text) {
    broadcast_effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text(text));
}

// With the arena's minimum of 2, one registered player gives false and two give true; a running
// game or a map without spawns always gives false.
bool GameMode_Arena::can_start_game() const {
    if (_in_progress || _map.player_spawns.empty()) return false;
    return get_player_limits().first <= static_cast<float>(_players.size());
}

void GameMode_Arena::register_player(uint16_t p_id) {
    PlayerRecord* ps = _register_player_internal(p_id);
    // A duplicate registration stops here with the null the internal call gave.
    KV_FAIL_COND_NULL(ps);
    kv_print("GameMode_Arena: registered %d\n", p_id);

    // Joining a running game gives no character: the newcomer watches the first other player in
    // registration order, or nobody (0) if alone, and gets a character when the next round spawns
    // everyone.
    if (_in_progress) {
        uint16_t target = 0;
        for (const PlayerRecord& other : _players)
            if (other.id != p_id) {
                target = other.id;
                break;
            }
        _set_player_spectate_peer_internal(p_id, target);
        return;
    }
    // Between games the newcomer gets a character at once; the player who reaches the minimum
    // triggers the announcement and its status delay.
    _instantiate_player_vcc_internal(p_id);
    if (can_start_game()) {
        _announce_game();
        _send_status("GAME STARTING!");
    } else {
        kv_print("pregame\n");
        _send_status("WAITING FOR MORE PLAYERS...");
    }
}

void GameMode_Arena::unregister_player(uint16_t p_id) {
    _unregister_player_internal(p_id);
    kv_print("GameMode_Arena: unregistered %d\n", p_id);
    // Falling below the minimum calls end_game, which ranks, stores and resets.
    if (static_cast<float>(_players.size()) < get_player_limits().first) {
        end_game();
        return;
    }
    // A living player who leaves can leave a single survivor without any death.
    _check_round_end();
}

// The hook's signed user id is reinterpreted as unsigned before it is stored.
void GameMode_Arena::user_cache_poll(uint16_t peer_id, int32_t user_id) {
    _poll_user_cache(peer_id, static_cast<uint32_t>(user_id));
}

// The stored user id is what _player_name and the results use to look the account up in the
// session.
void GameMode_Arena::_poll_user_cache(uint16_t p_id, uint32_t p_user_id) {
    PlayerRecord* player = _get_player_internal(p_id);
    if (!player) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_players.count(p_id)", nullptr);
        return;
    }
    player->user_id = p_user_id;
}

// dt is unused; the fixed timers keep their own time. A finished status delay first sends a
// results effect with no payload, then starts the game if one can still start. Watchers are told
// last, after any change made earlier in the same tick.
void GameMode_Arena::tick(float) {
    if (_status_timer && _status_timer->is_timed_out()) {
        broadcast_effect(EFFECT_RESULTS, 0, {});
        if (can_start_game()) start_game();
    }
    if (_round_timer && _round_timer->is_timed_out()) _new_round();
    if (_round_limit_timer && _round_limit_timer->is_timed_out()) _round_out_of_time();
    _tell_watchers();
}

// Computer players and players without a peer are skipped. A client is re-sent its notice when its
// target changed, or when it watches someone and _round_timing moved: told target 3 at timing 5, a
// round end lifts the timing to 6 and the client gets a new countdown. Stopping to watch (target
// 0) is sent once, with no payload.
void GameMode_Arena::_tell_watchers() {
    for (const PlayerRecord& player : _players) {
        const KelPeer* peer = get_peer(player.id);
        if (!peer || peer->is_cpu) continue;
        WatchTold& told = _watch_told[player.id];
        const int16_t target = peer->spectate_peer_id;
        if (told.target == target && (target == 0 || told.timing == _round_timing)) continue;
        told = {target, _round_timing};
        if (target == 0) {
            send_effect(player.id, EFFECT_WATCHING, 0, {});
            continue;
        }
        PKTEffectWatching watching;
        watching.name = _player_name(static_cast<uint16_t>(target));
        watching.next_round_seconds = _next_round_seconds(watching.exact);
        send_effect(player.id, EFFECT_WATCHING, target, pkt_effect_watching(watching));
    }
}

// Falls back when the player has no user id yet, the session lacks the user, or the username is
// empty: peer 7 that is a computer gives "Computer 7", otherwise "Player 7".
kv_str GameMode_Arena::_player_name(uint16_t p_id) const {
    const PlayerRecord* player = find_player(p_id);
    const GameMode_UserInfo* user = player && player->user_id != 0 && _session ? _session->find_user(player->user_id) : nullptr;
    if (user && !user->username.empty()) return user->username;
    const KelPeer* peer = get_peer(p_id);
    return (peer && peer->is_cpu ? "Computer " : "Player ") + std::to_string(p_id);
}

float GameMode_Arena::_next_round_seconds(bool& exact) const {
    exact = false;
    // Between games the next one's first round starts when the announcement's delay runs out.
    if (!_in_progress) {
        exact = _status_timer->is_running();
        return exact ? _status_timer->remaining : 0.0f;
    }
    // In a game a running round delay gives an exact remainder; while a round is in play only an
    // upper bound is known: with 30 s of round time left it gives 30 + ROUND_DELAY = 34 with exact
    // false.
    if (_round_timer->is_running()) {
        exact = true;
        return _round_timer->remaining;
    }
    // A round in play ends by its time limit at the latest, and the next starts its delay later.
    if (_round_limit_timer->is_running()) return _round_limit_timer->remaining + ROUND_DELAY;
    return 0.0f;
}

// Round 1 starts in the same call, without the round delay.
void GameMode_Arena::start_game() {
    _in_progress = true;
    _send_status("GAME IN PROGRESS...");
    _rounds = 0;
    _new_round();
}

void GameMode_Arena::_new_round() {
    // Rounds only run inside a game; a timer left over from an ended game does nothing.
    if (!_in_progress) return;
    // A sudden death is fought by two: when a tied player left during the pause, the game
    // ends and the one who stayed leads the ranking.
    if (_sudden_death && (!find_player(_tied_a) || !find_player(_tied_b))) {
        kv_print("GameMode_Arena: a tied player left; no sudden death\n");
        end_game();
        return;
    }
    // _sudden_death_round keeps the kind of this round for _finish_round, because _sudden_death
    // itself is cleared at the end of this method.
    _rounds += 1;
    _round_over = false;
    _sudden_death_round = _sudden_death;
    kv_print("GameMode_Arena::suddenDeath ?: %d\n", _sudden_death ? 1 : 0);
    create_ground_weapons();

    // Spawns are dealt from a shuffled order, one per spawned player, wrapping when players
    // outnumber spawns: with 3 spawns and 5 players they get order[0], order[1], order[2],
    // order[0], order[1], so two pairs share a point. The index advances only for players actually
    // spawned.
    const auto spawn_total = static_cast<int32_t>(_map.player_spawns.size());
    const std::vector<int32_t> order = kv_random_permutation(spawn_total);
    size_t index = 0;
    for (PlayerRecord& player : _players) {
        // In a sudden death every other player is killed, marked dead and set to watch _tied_a.
        if (_sudden_death && player.id != _tied_a && player.id != _tied_b) {
            if (Sim_DuvedCharacter* vcc = _player_vcc(player.id)) vcc->kill(true);
            player.alive = false;
            _set_player_spectate_peer_internal(player.id, _tied_a);
            continue;
        }
        Sim_DuvedCharacter* vcc = _player_vcc(player.id);
        // Players who joined mid-game or lost their character get one here; if none can be made
        // the player is skipped this round.
        if (!vcc) vcc = _instantiate_player_vcc_internal(player.id);
        if (!vcc) continue;
        vcc->respawn();
        player.alive = true;
        _set_player_spectate_peer_internal(player.id, 0);
        const kv_vec2 spawn = _map.player_spawns[static_cast<size_t>(order[index])];
        vcc->set_position(spawn);
        // Only in a game's first round does each spawned player also find a random weapon lying on
        // its own spawn point.
        if (_rounds == 1 && !s_weaponCfgList.empty()) {
            const auto pick = static_cast<size_t>(randi(0, static_cast<int32_t>(s_weaponCfgList.size()) - 1));
            if (Sim_Weapon* weapon = Sim_WorldSpace::create_orphan_weapon(s_weaponCfgList[pick]))
                weapon->set_position(spawn);
        }
        index = (index + 1) % order.size();
    }
    // The pending sudden death is consumed; the tied ids are cleared so later rounds are ordinary
    // unless _decide_game_winner sets them again.
    _sudden_death = false;
    _tied_a = 0;
    _tied_b = 0;
    // Starting the limit and bumping _round_timing makes _tell_watchers send a new countdown.
    _round_limit_timer->start(_round_time_limit);
    ++_round_timing;
}

int32_t GameMode_Arena::_get_item_spawn_count() {
    // A non-positive count in the map is reported on every call and replaced by 8.
    if (_map.spawn_count > 0) return _map.spawn_count;
    KV_ERROR_AT();
    return 8;
}

void GameMode_Arena::create_ground_weapons() {
    const kv_PolyData& spawnBounds = _map.spawn_bounds;
    // Needs both bound corners and at least one weapon config, else it reports and places nothing.
    KV_FAIL_COND_TRUE(spawnBounds.size() < 2);
    KV_FAIL_COND_TRUE(s_weaponCfgList.size() < 1);
    const kv_vec2 lo = spawnBounds[0];
    const kv_vec2 hi = spawnBounds[1];

    std::vector<kv_vec2> placed;
    // Each item gets up to MAX_PLACEMENT_ATTEMPTS draws for a point within the bounds that keeps
    // MIN_ITEM_DISTANCE_SQUARED, that is at least 100 units, from every item placed so far.
    while (static_cast<int32_t>(placed.size()) < _get_item_spawn_count()) {
        const auto pick = static_cast<size_t>(randi(0, static_cast<int32_t>(s_weaponCfgList.size()) - 1));
        Sim_Weapon* weapon = Sim_WorldSpace::create_orphan_weapon(s_weaponCfgList[pick]);
        kv_vec2 point;
        bool clear = false;
        for (int32_t attempt = 0; attempt < MAX_PLACEMENT_ATTEMPTS && !clear; ++attempt) {
            point.y = randf(lo.y, hi.y);
            point.x = randf(lo.x, hi.x);
            clear = std::none_of(placed.begin(), placed.end(), [&](kv_vec2 other) {
                return distance_squared(point, other) < MIN_ITEM_DISTANCE_SQUARED;
            });
        }
        // Bounds too small for the count: the item lies at the last point drawn.
        if (!clear) KV_ERROR_AT("no clear point for a ground weapon; placed at the last one drawn");
        if (weapon) weapon->set_position(point);
        // The point is kept even when the weapon could not be made, so the loop still ends once
        // the count is reached.
        placed.push_back(point);
    }
}

void GameMode_Arena::__vcc_death_callback_base(Sim_DuvedCharacter* p_vcc) {
    KV_FAIL_COND_NULL(p_vcc);
    // The record is found by the character's sim id, which is its peer id.
    PlayerRecord* player = _get_player_internal(p_vcc->get_sim_id());
    if (!player) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", "_players.count(p_vcc->get_sim_id()) < 1",
                        nullptr);
        return;
    }
    // Several bullets of one tick can reach a character already dead: it dies once.
    if (p_vcc->dead) return;
    // The character is killed and the record marked dead before the mode's callback, so the
    // round-end check there already counts this player out.
    p_vcc->kill(true);
    player->alive = false;
    vcc_death_callback(*player);
}

// Counts the death, credits a kill to the record whose id is the character's killer field, then
// moves spectators and checks the round.
void GameMode_Arena::vcc_death_callback(PlayerRecord& p_dead) {
    kv_print("%d died\n", p_dead.id);
    p_dead.alive = false;
    p_dead.deaths += 1;
    const uint16_t dead_id = p_dead.id;

    Sim_DuvedCharacter* vcc = _player_vcc(dead_id);
    // The killer may have no record, for example after leaving; the kill is then only reported.
    PlayerRecord* killer = vcc ? _get_player_internal(vcc->killer) : nullptr;
    if (!killer) {
        _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", "_get_player_internal(di.killer)", nullptr);
    } else {
        killer->kills += 1;
    }
    // The dead watch the killer; whoever watched the dead one follows, so that nobody stays on a
    // corpse. A killer who is dead too (or none) gives way to a living player.
    const PlayerRecord* target = killer && killer->alive && killer->id != dead_id ? killer : nullptr;
    // target stays the living killer when there is one; otherwise it is the first living player
    // other than the dead one, in registration order.
    for (const PlayerRecord& player : _players)
        if (!target && player.alive && player.id != dead_id) target = &player;
    // With nobody left alive no spectate target changes.
    if (target) {
        for (const PlayerRecord& player : _players) {
            const KelPeer* peer = get_peer(player.id);
            const bool watches_dead = peer && !player.alive && peer->spectate_peer_id == static_cast<int16_t>(dead_id);
            // Besides the dead player, only players who are dead themselves follow; a living
            // player's target is left alone.
            if (player.id == dead_id || watches_dead) _set_player_spectate_peer_internal(player.id, target->id);
        }
    }
    // A killer who left while the bullet flew must not keep the round from ending.
    _check_round_end();
}

void GameMode_Arena::_check_round_end() {
    // _round_over keeps a round from being finished twice, for example by a death after the time
    // limit already finished it.
    if (!_in_progress || _round_over) return;
    PlayerRecord* survivor = nullptr;
    int32_t alive = 0;
    for (PlayerRecord& player : _players)
        if (player.alive) {
            survivor = &player;
            ++alive;
        }
    // Two or more alive keep the round going; one alive wins it, and none alive ends it with no
    // winner.
    if (alive > 1) return;
    _finish_round(survivor);
}

void GameMode_Arena::_round_out_of_time() {
    if (!_in_progress || _round_over) return;
    kv_print("GameMode_Arena: round %d ran out of time\n", _rounds);
    // Among living players with a character the highest health wins; a tie at the top gives no
    // winner, but a later higher value clears the tie: healths 80, 80 give no winner, while 80,
    // 80, 90 give the third player the round.
    PlayerRecord* healthiest = nullptr;
    float best = 0.0f;
    bool shared = false;
    for (PlayerRecord& player : _players) {
        const Sim_DuvedCharacter* vcc = player.alive ? _player_vcc(player.id) : nullptr;
        if (!vcc) continue;
        if (!healthiest || vcc->health > best) {
            healthiest = &player;
            best = vcc->health;
            shared = false;
        } else if (vcc->health == best) {
            shared = true;
        }
    }
    _finish_round(shared ? nullptr : healthiest);
}

void GameMode_Arena::_finish_round(PlayerRecord* winner) {
    // Every finish bumps _round_timing so watchers get the new countdown, and stops the limit so
    // it cannot fire again.
    ++_round_timing;
    _round_over = true;
    _round_limit_timer->stop();
    if (winner) {
        kv_print("%d wins round\n", winner->id);
        winner->wins += 1;
    }
    // Before MIN_ROUNDS, here 3, the round delay simply starts the next round.
    if (_rounds < MIN_ROUNDS) {
        _round_timer->start(-1.0f);
        return;
    }
    // One sudden death settles the game whatever its outcome, so that a tie that nobody
    // breaks (both fall together, or time runs out) cannot bring another.
    if (_sudden_death_round) {
        end_game();
        return;
    }
    _decide_game_winner();
}

void GameMode_Arena::_decide_game_winner() {
    kv_print("_decide_game_winner()\n");
    // leader is the first record with the most wins and tied the last other record with as many:
    // wins 2, 1, 2 make the first and third fight the sudden death, and wins 3, 2, 2 leave no tie.
    // With three or more tied only two of them are chosen.
    const PlayerRecord* leader = nullptr;
    const PlayerRecord* tied = nullptr;
    for (const PlayerRecord& player : _players) {
        if (!leader || player.wins > leader->wins) {
            leader = &player;
            tied = nullptr;
        } else if (player.wins == leader->wins) {
            tied = &player;
        }
    }
    // A tie at no wins (every round was drawn) has no leaders to settle: the game ends.
    if (leader && tied && leader->wins > 0) {
        kv_print("Starting new round\n");
        // The sudden death itself starts after the round delay, in _new_round.
        _sudden_death = true;
        _tied_a = leader->id;
        _tied_b = tied->id;
        _round_timer->start(-1.0f);
        return;
    }
    end_game();
}

void GameMode_Arena::end_game() {
    // Ranks by wins, then kills, both descending; stable_sort keeps registration order among equal
    // players.
    std::vector<const PlayerRecord*> ranking;
    for (const PlayerRecord& player : _players) ranking.push_back(&player);
    std::stable_sort(ranking.begin(), ranking.end(), [](const PlayerRecord* a, const PlayerRecord* b) {
        return a->wins != b->wins ? a->wins > b->wins : a->kills > b->kills;
    });

    // Results are copied before reset_game zeroes every player's kills, deaths and wins.
    _last_results.clear();
    // The JSON holds one object per ranked player with user_id, kill_count, death_count and
    // win_count as integers.
    kv_JsonWriter json;
    json.start_array();
    for (const PlayerRecord* player : ranking) {
        _last_results.push_back({player->user_id, player->kills, player->deaths, player->wins});
        json.start_object();
        for (const auto& [key, value] : {std::pair<const char*, int64_t>{"user_id", player->user_id},
                                         {"kill_count", player->kills},
                                         {"death_count", player->deaths},
                                         {"win_count", player->wins}}) {
            json.key(key);
            json.integer(value);
        }
        json.end_object();
    }
    json.end_array();
    _last_results_json = json.text();
    ++_games_ended;

    // Without an account service the results go to the clients at once.
    if (_session)
        _session->post_game_results(_last_results_json);
    else
        dispatch_game_results();

    // After the reset either the next game is announced right away or, below the minimum, every
    // player is released to move freely.
    reset_game();
    if (can_start_game()) {
        _announce_game();
        return;
    }
    _release_players();
    _send_status("WAITING FOR MORE PLAYERS...");
}

void GameMode_Arena::_announce_game() {
    // Nobody fights before the game: a kill in the pause would count in the next game.
    for (const PlayerRecord& player : _players)
        if (Sim_DuvedCharacter* vcc = _player_vcc(player.id)) vcc->kill(true);
    // tick starts the game when this status delay times out and a game can still start.
    _status_timer->start(-1.0f);
}

// A character made here is placed at the first spawn point; an existing one stays where it is and
// respawns only if dead. Nobody watches anyone afterwards.
void GameMode_Arena::_release_players() {
    for (PlayerRecord& player : _players) {
        Sim_DuvedCharacter* vcc = _player_vcc(player.id);
        if (!vcc) {
            vcc = _instantiate_player_vcc_internal(player.id);
            if (!vcc) continue;
            if (!_map.player_spawns.empty()) vcc->set_position(_map.player_spawns[0]);
        }
        if (vcc->dead) vcc->respawn();
        _set_player_spectate_peer_internal(player.id, 0);
    }
}

void GameMode_Arena::reset_game() {
    // Bumping _round_timing makes _tell_watchers resend to clients still watching someone.
    ++_round_timing;
    _in_progress = false;
    _round_over = false;
    _sudden_death = false;
    _sudden_death_round = false;
    _tied_a = 0;
    _tied_b = 0;
    for (PlayerRecord& player : _players) {
        player.kills = 0;
        player.deaths = 0;
        player.wins = 0;
    }
    _rounds = 0;
    // The status timer is not stopped here; end_game may start it again right after through
    // _announce_game.
    if (_round_timer) _round_timer->stop();
    if (_round_limit_timer) _round_limit_timer->stop();
    // Carried weapons are dropped first, then free weapons and grenades are deleted.
    for (const PlayerRecord& player : _players)
        if (Sim_DuvedCharacter* vcc = _player_vcc(player.id)) vcc->drop_all_weapons();
    Sim_WorldSpace::delete_free_weapons();
    Sim_WorldSpace::delete_grenades();
}

// Builds one object per stored result row, in ranking order; a user the session does not know gets
// the username "Player" with the other GameMode_UserInfo fields at their defaults. The text is
// printed and broadcast as the results effect; end_game calls this at once when there is no
// session.
void GameMode_Arena::dispatch_game_results() {
    kv_JsonWriter json;
    json.start_array();
    for (const GameMode_ResultRow& row : _last_results) {
        const GameMode_UserInfo* cached = _session ? _session->find_user(row.user_id) : nullptr;
        const GameMode_UserInfo info = cached ? *cached : GameMode_UserInfo{"Player"};
        json.start_object();
        json.key("user_id");
        json.integer(row.user_id);
        json.key("username");
        json.string(info.username);
        for (const auto& [key, value] : {std::pair<const char*, int64_t>{"level_stat", info.level_stat},
                                         {"xp_stat", info.xp_stat},
                                         {"kill_count", row.kills},
                                         {"death_count", row.deaths},
                                         {"win_count", row.wins},
                                         {"tot_kill_count", info.tot_kill_count},
                                         {"tot_death_count", info.tot_death_count},
                                         {"tot_win_count", info.tot_win_count}}) {
            json.key(key);
            json.integer(value);
        }
        json.end_object();
    }
    json.end_array();
    const kv_str text = json.text();
    kv_print("%s\n", text.c_str());
    broadcast_effect(EFFECT_RESULTS, 0, pkt_effect_text(text));
}
