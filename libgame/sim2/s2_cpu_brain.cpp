/*
 * Plays a character by writing its input record once a tick. Each think starts from the last input
 * with the one-tick flags cleared, does nothing while dead, and resets on a new life. It then
 * looks around every THINK_PERIOD (only rechecking its target in between), picks a slot and a
 * goal, moves by sidestep, strafing or the route the planner answers later, presses interact near
 * wanted weapons, aims and fires with its level's skill, and watches for being stuck. Route
 * requests go to the shared planner under the character's sim id, so each goal change, failure or
 * death replaces or cancels them.
 */
#include "libgame/sim2/s2_cpu_brain.h"

#include <algorithm>
#include <cmath>

#include "kavel/kv_mathfunc.h"
#include "kavel/kv_random.h"
#include "libgame/sim2/s2_route_planner.h"
#include "libgame/sim2/s2_space.h"
#include "libgame/sim2/s2_vcc.h"
#include "libgame/sim2/s2_weapon.h"

namespace {

// Level 1 reacts late, aims wide and turns slowly; level 3 is a quick, steady shot that leads
// moving targets and keeps out of sight while it is hurt.
constexpr Sim_CPUSkill SKILLS[] = {
    {0.60f, 7.0f, 270.0f, 0.25f, 0.45f, 0.35f, 0.0f},
    {0.38f, 4.0f, 540.0f, 0.45f, 0.30f, 0.22f, 35.0f},
    {0.22f, 1.8f, 1080.0f, 0.70f, 0.15f, 0.12f, 45.0f},
};

// Used for the hit share of a weapon score, the firing tolerance and the width checked behind
// cover.
constexpr float CHARACTER_RADIUS = 32.0f;
// Sideways, one key pair is pressed when the direction leans more than 22.5 degrees.
constexpr float KEY_THRESHOLD = 0.3827f;
constexpr size_t LOOK_CANDIDATES = 4;  // nearest characters tested for a clear line of fire
// A hunt is re-routed only when the hunted character has moved more than this from the goal point.
constexpr float HUNT_REPLAN_DISTANCE = 250.0f;
// Without landmarks, roaming walks this far in a random direction.
constexpr float ROAM_DISTANCE = 600.0f;

float distance(kv_vec2 a, kv_vec2 b) { return kv_length(a - b); }

float angle_to(kv_vec2 d) { return kv_rad_to_deg(std::atan2(d.y, d.x)); }

kv_vec2 unit_at(float degrees) {
    const float r = kv_deg_to_rad(degrees);
    return {std::cos(r), std::sin(r)};
}

// Clamping the wrapped difference limits one call to max_step degrees; with level 2's 540 a second
// and dt 0.1, that is 54 degrees.
float turn_towards(float from, float to, float max_step) {
    const float d = std::clamp(kv_wrap_degrees(to - from), -max_step, max_step);
    return kv_wrap_degrees(from + d);
}

// Near enough to a normal distribution of spread 1 for an aim's wobble.
float wobble() { return randf(-1.0f, 1.0f) + randf(-1.0f, 1.0f) + randf(-1.0f, 1.0f); }

Sim_RoutePlanner& planner() { return Sim_WorldSpace::get_route_planner(); }

}  // namespace

const Sim_CPUSkill& Sim_CPUSkill::of_level(int32_t level) {
    // Out-of-range levels are clamped: 0 uses the level 1 entry and 7 the level 3 entry.
    return SKILLS[std::clamp(level, 1, 3) - 1];
}

// Example: damage 20, burst 3, interval 0.5, spread 6, distance 300: the target covers atan2(32,
// 300) ≈ 6.09 degrees, so hit_share is 1 and the score is 20 * 3 / 0.5 = 120.
float sim_cpu_weapon_score(const Sim_WeaponConfig& configuration, float distance) {
    const Sim_WeaponStats& stats = configuration.stats;
    const Sim_BulletProperties& bullet = configuration.bullet_properties;
    if (configuration.setup.is_grenade_actuator || bullet.damage <= 0.0f) return 0.0f;
    if (distance > bullet.travel_distance * 0.95f) return 0.0f;
    const float bullets = stats.burst_shots > 0 ? static_cast<float>(stats.burst_shots) : 1.0f;
    // The floor keeps a zero interval from dividing by zero.
    const float interval = std::max(stats.actuate_interval, 0.05f);
    // A character seen from the distance covers this angle; the spread is what scatters shots.
    const float target_angle = kv_rad_to_deg(std::atan2(CHARACTER_RADIUS, std::max(distance, 1.0f)));
    // The one-degree floor keeps a spreadless weapon from dividing by zero and caps hit_share at
    // full.
    const float spread = std::max(1.0f, stats.recoil_rotation_threshold + stats.burst_recoil_rotation_threshold);
    const float hit_share = std::min(1.0f, target_angle / spread);
    return bullet.damage * bullets / interval * hit_share;
}

Sim_CPUBrain::Sim_CPUBrain(Sim_DuvedCharacter* character, int32_t level)
    : _character(character), _level(level), _skill(Sim_CPUSkill::of_level(level)) {
    // Bots look around at different ticks, so that no tick pays for all of them.
    _next_look = THINK_PERIOD * static_cast<float>(character->get_sim_id() % 6) / 6.0f;
}

void Sim_CPUBrain::think(float dt) {
    _clock += dt;
    // Fields not cleared below, such as the aim and the weapon slot, carry over from the last
    // tick.
    _input = _character->input;
    // What a client sends for one tick only.
    _input.fire_pressed = false;
    _input.reload = false;
    _input.interact = false;
    _input.drop = false;
    _input.move_up = _input.move_down = _input.move_left = _input.move_right = false;
    _input.fire = false;

    // The cleared input is still written, so no key or trigger stays held while dead.
    if (_character->dead) {
        if (_mode != Mode::IDLE) planner().cancel(_character->get_sim_id());
        _mode = Mode::IDLE;
        _target = 0;
        _character->set_input(_input);
        return;
    }
    // _life_seen starts at -1, so the first think always runs _new_life, which also sets
    // _fresh_life for the first round.
    if (_character->life_count != _life_seen) _new_life();

    if (_clock >= _next_look) {
        _next_look = _clock + THINK_PERIOD;
        _look_around();
    } else {
        _check_target();
    }
    // Aiming follows movement because, without a target, the aim turns toward the keys pressed
    // this tick; _watch_progress also reads those keys.
    _choose_slot();
    _choose_goal();
    // A sidestep overrides fighting and routes until it ends.
    if (_clock < _sidestep_until)
        _steer(_sidestep);
    else if (_mode == Mode::FIGHT)
        _fight_moves();
    else
        _follow_route();
    _pick_up();
    _aim_and_fire(dt);
    _watch_progress();
    _character->set_input(_input);
}

void Sim_CPUBrain::_new_life() {
    _life_seen = _character->life_count;
    _blacklist.clear();
    _target = 0;
    _hunted = 0;
    _route.clear();
    _route_pending = false;
    // A route asked for in the last life must not arrive into this one.
    planner().cancel(_character->get_sim_id());
    _mode = Mode::IDLE;
    _fresh_life = true;
    _stuck_for = 0.0f;
    _progress_anchor = _character->get_position();
    // Taking the aim from the input keeps it from snapping at respawn.
    _aim = _character->input.aim_angle;
}

void Sim_CPUBrain::_look_around() {
    const kv_vec2 me = _character->get_position();
    _seen.clear();
    for (const auto& [id, other] : Sim_WorldSpace::get_character_table()) {
        if (other == _character || other->dead || Sim_WorldSpace::is_hidden_from(_character, other)) continue;
        _seen.push_back({distance(me, other->get_position()), other});
    }
    // Equal distances are ordered by sim id, so every look gives the same order.
    std::sort(_seen.begin(), _seen.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->get_sim_id() < b.second->get_sim_id();
    });
    // The nearest seen character is hunted even when it is out of range or behind a wall.
    _hunted = _seen.empty() ? 0 : _seen.front().second->get_sim_id();
    if (_hunted) _hunted_position = _seen.front().second->get_position();

    // The current target is kept while the line to it stays clear.
    uint16_t target = 0;
    // Only the four nearest are tested; the list is sorted, so the first one beyond ENGAGE_RANGE
    // ends the loop.
    for (size_t i = 0; i < _seen.size() && i < LOOK_CANDIDATES; ++i) {
        const auto& [d, other] = _seen[i];
        if (d > ENGAGE_RANGE) break;
        if (Sim_WorldSpace::wall_between(me, other->get_position())) continue;
        // The nearest clear candidate wins unless the current target is also clear among them:
        // nearest A and current target B both clear keeps B.
        if (!target || other->get_sim_id() == _target) target = other->get_sim_id();
    }
    _set_target(target);
}

void Sim_CPUBrain::_check_target() {
    if (!_target) return;
    Sim_DuvedCharacter* other = _target_character();
    // A target that died, left the table, hid or went behind a wall is dropped until the next
    // look.
    if (!other || other->dead || Sim_WorldSpace::is_hidden_from(_character, other) ||
        Sim_WorldSpace::wall_between(_character->get_position(), other->get_position())) {
        _set_target(0);
        return;
    }
    _target_seen = other->get_position();
    _last_sighting = _clock;
}

void Sim_CPUBrain::_set_target(uint16_t target) {
    // A new target restarts the reaction: level 2's 0.38 s gives a first shot 0.323 to 0.437 s
    // later, and the aim error is redrawn at once.
    if (target != _target && target != 0) {
        _fire_ready_at = _clock + _skill.reaction_time * randf(0.85f, 1.15f);
        _next_aim_error = _clock;
    }
    _target = target;
    // Null for target 0 or an unknown id, so the last sighting is then kept.
    if (Sim_DuvedCharacter* other = _target_character()) {
        _target_seen = other->get_position();
        _last_sighting = _clock;
    }
}

void Sim_CPUBrain::_choose_goal() {
    const kv_vec2 me = _character->get_position();
    // Cover comes first: it needs a target, a nonzero cover_health (level 1 never hides), low
    // health, not already hiding, and the cooldown over.
    if (_target && _skill.cover_health > 0.0f && _character->health < _skill.cover_health && _mode != Mode::COVER &&
        _clock >= _next_cover) {
        kv_vec2 cover;
        if (_find_cover(_target_seen, cover)) {
            _set_goal(Mode::COVER, cover);
            _cover_until = _clock + COVER_TIME;
            // After hiding it waits 7.5 s before hiding again; a failed search is retried after 1
            // s.
            _next_cover = _clock + 3.0f * COVER_TIME;
            return;
        }
        _next_cover = _clock + 1.0f;
    }
    if (_mode == Mode::COVER) {
        // Cover is held for its whole time, even with a target, since returning skips the fight
        // below.
        if (_clock < _cover_until) return;
        _mode = Mode::IDLE;
    }
    if (_target) {
        // Entering a fight withdraws any route, as fight moves steer straight.
        if (_mode != Mode::FIGHT) planner().cancel(_character->get_sim_id());
        _mode = Mode::FIGHT;
        return;
    }
    if (_mode == Mode::FIGHT) _mode = Mode::IDLE;

    const int held = _held_weapon_count();
    // With no weapon it fetches at any distance; at the start of a life with one weapon, only
    // weapons within 900.
    if (held == 0 || (_fresh_life && held < ROUND_START_WEAPONS)) {
        if (_mode == Mode::FETCH) {
            const auto& weapons = Sim_WorldSpace::get_weapon_table();
            const auto it = weapons.find(_goal.weapon_id);
            // The fetch goes on while its weapon exists and lies free.
            if (it != weapons.end() && !it->second->held) return;
        }
        if (Sim_Weapon* weapon = _nearest_free_weapon(held > 0 ? WEAPON_GRAB_RANGE : 1e9f)) {
            _set_goal(Mode::FETCH, weapon->get_position(), weapon->world_id);
            return;
        }
        // Nothing to fetch ends the start-of-life fetching until the next life.
        _fresh_life = false;
    } else if (_mode == Mode::FETCH) {
        _mode = Mode::IDLE;
    }

    if (_hunted && _clock >= _hunt_blocked_until) {
        // A running hunt is re-routed only if the hunted moved 250 from the goal and a second has
        // passed since the last request.
        if (_mode != Mode::HUNT ||
            (distance(_goal.point, _hunted_position) > HUNT_REPLAN_DISTANCE && _clock >= _next_replan))
            _set_goal(Mode::HUNT, _hunted_position);
        return;
    }
    // A roam keeps its point until arrival sets IDLE.
    if (_mode == Mode::ROAM) return;
    const std::vector<kv_vec2>& landmarks = Sim_WorldSpace::get_landmarks();
    const kv_vec2 point = landmarks.empty()
                              ? me + unit_at(randf(0.0f, 360.0f)) * ROAM_DISTANCE
                              : landmarks[static_cast<size_t>(randi(0, static_cast<int32_t>(landmarks.size()) - 1))];
    _set_goal(Mode::ROAM, point);
}

void Sim_CPUBrain::_set_goal(Mode mode, kv_vec2 point, uint16_t weapon_id) {
    _mode = mode;
    _goal = {mode, point, weapon_id};
    _stuck_retries = 0;
    // Retries reset here, so each new goal gets one fresh route after being stuck.
    _request_route();
}

void Sim_CPUBrain::_request_route() {
    // Clearing the route stops steering until the planner answers.
    _route.clear();
    _route_next = 0;
    planner().request(_character->get_sim_id(), _character->get_position(), _goal.point);
    _route_pending = true;
    _next_replan = _clock + 1.0f;
    _stuck_for = 0.0f;
}

void Sim_CPUBrain::_goal_failed() {
    // An unreachable weapon is skipped for the rest of this life.
    if (_goal.mode == Mode::FETCH) _blacklist.push_back(_goal.weapon_id);
    // An enemy it cannot reach is left alone for a while: it roams instead.
    if (_goal.mode == Mode::HUNT) _hunt_blocked_until = _clock + 3.0f;
    _mode = Mode::IDLE;
    _route.clear();
    _route_pending = false;
    planner().cancel(_character->get_sim_id());
}

void Sim_CPUBrain::_follow_route() {
    if (_route_pending) {
        // No answer yet means the request still waits; an empty answer means no route exists.
        std::optional<std::vector<kv_vec2>> answer = planner().take(_character->get_sim_id());
        if (!answer) return;
        _route_pending = false;
        if (answer->empty()) {
            _goal_failed();
            return;
        }
        _route = std::move(*answer);
        _route_next = 1;
    }
    if (_route.empty()) return;
    const kv_vec2 me = _character->get_position();
    while (_route_next < _route.size() && distance(me, _route[_route_next]) < ARRIVE_DISTANCE) ++_route_next;
    if (_route_next >= _route.size()) {
        _route.clear();
        // Arrived: a fetched weapon is picked up where it lies; cover is held until its time ends.
        if (_mode == Mode::ROAM || _mode == Mode::HUNT) _mode = Mode::IDLE;
        return;
    }
    _steer(_route[_route_next] - me);
}

void Sim_CPUBrain::_fight_moves() {
    Sim_DuvedCharacter* other = _target_character();
    if (!other) return;
    const kv_vec2 to = other->get_position() - _character->get_position();
    const float d = kv_length(to);
    // Under one unit apart there is no direction, so no keys are pressed.
    if (d < 1.0f) return;
    const kv_vec2 along = to * (1.0f / d);
    if (_clock >= _next_strafe_flip) {
        _strafe_sign = randbit() ? 1.0f : -1.0f;
        // The strafe side is redrawn every 0.5 to 1.2 s.
        _next_strafe_flip = _clock + randf(0.5f, 1.2f);
    }
    // It keeps to the distance its weapon is best at: closer in when out of reach, back when
    // far inside it, and sideways in between.
    const Sim_Weapon* weapon = _character->get_selected_weapon();
    const float reach = weapon->builtin ? 0.0f : weapon->configuration.bullet_properties.travel_distance;
    // Example: reach 1000 gives 450, so it closes in beyond 562.5 and backs off within 225; a
    // builtin weapon clamps to 180.
    const float preferred = std::clamp(reach * 0.45f, 180.0f, 700.0f);
    float radial = 0.0f;
    if (d > preferred * 1.25f) radial = 1.0f;
    if (d < preferred * 0.5f) radial = -1.0f;
    // The sideways part is the direction turned a quarter; _steer normalises the sum.
    _steer(kv_vec2{-along.y, along.x} * _strafe_sign + along * radial);
}

void Sim_CPUBrain::_aim_and_fire(float dt) {
    const kv_vec2 me = _character->get_position();
    Sim_DuvedCharacter* other = _target_character();
    Sim_Weapon* weapon = _character->get_selected_weapon();
    kv_vec2 aim_point;
    float wanted = _aim;
    if (other) {
        aim_point = other->get_position();
        // Level 3 leads by the bullet's flight time: 600 away at speed 1200, it aims at where the
        // target is 0.5 s later.
        if (_level >= 3 && !weapon->builtin && weapon->configuration.bullet_properties.travel_speed > 0.0f)
            aim_point = aim_point + other->velocity * (distance(me, aim_point) /
                                                       weapon->configuration.bullet_properties.travel_speed);
        if (_clock >= _next_aim_error) {
            // Three uniform draws sum to at most 3 either way, so level 3's 1.8 errs up to 5.4
            // degrees.
            _aim_offset = wobble() * _skill.aim_error;
            _next_aim_error = _clock + AIM_ERROR_PERIOD;
        }
        wanted = angle_to(aim_point - me) + _aim_offset;
    } else {
        // Screen y grows downward, so down is positive y.
        const kv_vec2 moving{static_cast<float>(_input.move_right) - static_cast<float>(_input.move_left),
                             static_cast<float>(_input.move_down) - static_cast<float>(_input.move_up)};
        if (moving != kv_vec2{0, 0}) wanted = angle_to(moving);
        aim_point = me + unit_at(_aim) * 200.0f;
    }
    // The aim starts to turn halfway through the reaction.
    if (!other || _clock >= _fire_ready_at - 0.5f * _skill.reaction_time)
        _aim = turn_towards(_aim, wanted, _skill.tracking_speed * dt);
    _input.aim_angle = _aim;
    _input.aim_point_x = aim_point.x;
    _input.aim_point_y = aim_point.y;

    if (weapon->builtin || weapon->reloading || weapon->switching) return;
    const Sim_WeaponStats& stats = weapon->configuration.stats;
    const bool empty = weapon->get_rounds() < 1;
    // A quiet reload needs no target, no sighting for 0.8 s and under 60% of the magazine: below
    // 18 of 30 rounds.
    const bool quiet = !other && _clock - _last_sighting > 0.8f &&
                       static_cast<float>(weapon->get_rounds()) < 0.6f * static_cast<float>(stats.magazine_size);
    if ((empty || quiet) && _clock >= _next_reload) {
        _input.reload = true;
        // Reload is not pressed again until the reload time plus 0.2 s has passed.
        _next_reload = _clock + stats.reload_interval + 0.2f;
        return;
    }
    if (!other || empty || _clock < _fire_ready_at) return;
    const float d = distance(me, other->get_position());
    if (d > weapon->configuration.bullet_properties.travel_distance * 0.95f) return;
    // It believes it is on target once its aim is where it wanted it; the error is why it misses.
    const float tolerance = kv_rad_to_deg(std::atan2(CHARACTER_RADIUS * 0.8f, d)) + 1.5f;
    if (std::fabs(kv_wrap_degrees(_aim - wanted)) > tolerance) return;

    if (stats.semi_automatic) {
        if (_clock < _next_tap) return;
        _input.fire = true;
        _input.fire_pressed = true;
        // Each tap is a fresh press, spaced by the slower of the weapon and the skill, plus up to
        // 0.04 s.
        _next_tap = _clock + std::max(stats.actuate_interval, _skill.tap_interval) + randf(0.0f, 0.04f);
        return;
    }
    if (_clock < _hold_until) {
        // Holding sends fire without fire_pressed, so the burst is one press.
        _input.fire = true;
        return;
    }
    if (_clock < _pause_until) return;
    _input.fire = true;
    _input.fire_pressed = true;
    // Example, level 1: held about 0.25 s, then let go about 0.45 s, each varied by 20%.
    _hold_until = _clock + _skill.hold_fire * randf(0.8f, 1.2f);
    _pause_until = _hold_until + _skill.fire_pause * randf(0.8f, 1.2f);
}

void Sim_CPUBrain::_choose_slot() {
    if (_clock < _next_switch) return;
    // Without a target weapons are compared at 450 units.
    const float d = _target ? distance(_character->get_position(), _target_seen) : 450.0f;
    auto score = [&](const Sim_Weapon* weapon) {
        if (weapon->builtin) return 0.0f;
        const float s = sim_cpu_weapon_score(weapon->configuration, d);
        // An empty weapon keeps 30% of its score, so a loaded one is preferred.
        return weapon->get_rounds() < 1 ? 0.3f * s : s;
    };
    int best_slot = -1;
    float best = 0.0f;
    for (int i = 0; i < Sim_DuvedCharacter::SLOT_COUNT; ++i) {
        const float s = score(_character->slots[static_cast<size_t>(i)]);
        if (s > best) {
            best = s;
            best_slot = i;
        }
    }
    if (best_slot < 0 || best_slot == _character->current_slot) return;
    // Switching needs a gain over 25%: a current score of 100 needs more than 125.
    if (best <= score(_character->get_selected_weapon()) * 1.25f) return;
    _input.weapon_slot = static_cast<int8_t>(best_slot);
    // No further switch until the new weapon's switch interval plus 0.5 s has passed.
    _next_switch = _clock + _character->slots[static_cast<size_t>(best_slot)]->configuration.stats.switch_interval + 0.5f;
}

void Sim_CPUBrain::_pick_up() {
    if (_character->weapon_holder->get_child_count() >= Sim_DuvedCharacter::SLOT_COUNT) return;
    for (Sim_Weapon* weapon : _character->interactables) {
        if (weapon->held || _is_blacklisted(weapon->world_id) || !weapon->within_reach(_character)) continue;
        // One of each kind is enough: a second copy only takes a slot.
        if (_holds_kind(*weapon)) continue;
        _input.interact = true;
        // Picking up ends a fetch, so the next think chooses a goal again.
        if (_mode == Mode::FETCH) _mode = Mode::IDLE;
        return;
    }
}

void Sim_CPUBrain::_watch_progress() {
    if (_clock < _next_progress_check) return;
    // Every 0.5 s the position is compared with the one before.
    _next_progress_check = _clock + STUCK_CHECK;
    const kv_vec2 me = _character->get_position();
    const bool walking = _input.move_up || _input.move_down || _input.move_left || _input.move_right;
    const float moved = distance(me, _progress_anchor);
    _progress_anchor = me;
    if (!walking || moved >= STUCK_DISTANCE) {
        _stuck_for = 0.0f;
        return;
    }
    _stuck_for += STUCK_CHECK;
    // Walking while moving under 12 units twice in a row, one second, counts as stuck.
    if (_stuck_for < STUCK_LIMIT) return;
    // Pressed against something: a step aside, then another way or another goal.
    _stuck_for = 0.0f;
    _sidestep = unit_at(randf(0.0f, 360.0f));
    _sidestep_until = _clock + 0.4f;
    if (_mode == Mode::FIGHT) {
        // In a fight only the strafe side flips.
        _strafe_sign = -_strafe_sign;
        return;
    }
    // Once it looks for another way from where it stands; stuck again, it gives the goal up.
    if (_stuck_retries++ == 0 && _mode != Mode::IDLE) {
        _request_route();
        return;
    }
    _goal_failed();
}

bool Sim_CPUBrain::_find_cover(kv_vec2 threat, kv_vec2& cover) const {
    const kv_vec2 me = _character->get_position();
    // Eight directions at 160 units, then at 300; the first point it can walk to straight and the
    // threat cannot see wins.
    for (const float reach : {160.0f, 300.0f}) {
        for (int k = 0; k < 8; ++k) {
            const kv_vec2 point = me + unit_at(45.0f * static_cast<float>(k)) * reach;
            if (Sim_WorldSpace::wall_between(me, point)) continue;
            // The whole body must be out of sight, not only its centre.
            const kv_vec2 across = unit_at(angle_to(point - threat) + 90.0f) * CHARACTER_RADIUS;
            if (Sim_WorldSpace::wall_between(threat, point) && Sim_WorldSpace::wall_between(threat, point + across) &&
                Sim_WorldSpace::wall_between(threat, point - across)) {
                cover = point;
                return true;
            }
        }
    }
    return false;
}

void Sim_CPUBrain::_steer(kv_vec2 direction) {
    const float l = kv_length(direction);
    if (l < 1e-3f) return;
    const kv_vec2 d = direction * (1.0f / l);
    // Example: direction (0.9, 0.44) presses right and down; (0.95, 0.31) presses right only.
    _input.move_right = d.x > KEY_THRESHOLD;
    _input.move_left = d.x < -KEY_THRESHOLD;
    _input.move_down = d.y > KEY_THRESHOLD;
    _input.move_up = d.y < -KEY_THRESHOLD;
}

Sim_Weapon* Sim_CPUBrain::_nearest_free_weapon(float max_distance) const {
    const kv_vec2 me = _character->get_position();
    Sim_Weapon* best = nullptr;
    float best_distance = max_distance;
    for (const auto& [id, weapon] : Sim_WorldSpace::get_weapon_table()) {
        if (weapon->held || _is_blacklisted(id) || _holds_kind(*weapon)) continue;
        const float d = distance(me, weapon->get_position());
        // Equal distances go to the lower world id; only weapons closer than max_distance are
        // taken.
        if (d < best_distance || (d == best_distance && best && id < best->world_id)) {
            best = weapon;
            best_distance = d;
        }
    }
    return best;
}

Sim_DuvedCharacter* Sim_CPUBrain::_target_character() const {
    if (!_target) return nullptr;
    const auto& table = Sim_WorldSpace::get_character_table();
    const auto it = table.find(_target);
    return it == table.end() ? nullptr : it->second;
}

int Sim_CPUBrain::_held_weapon_count() const {
    // Builtin weapons in the slots do not count as held.
    return static_cast<int>(std::count_if(_character->slots.begin(), _character->slots.end(),
                                          [](const Sim_Weapon* weapon) { return !weapon->builtin; }));
}

bool Sim_CPUBrain::_holds_kind(const Sim_Weapon& weapon) const {
    return std::any_of(_character->slots.begin(), _character->slots.end(), [&](const Sim_Weapon* held) {
        // Two weapons are of one kind when their asset ids match.
        return !held->builtin && held->configuration.asset_id == weapon.configuration.asset_id;
    });
}

bool Sim_CPUBrain::_is_blacklisted(uint16_t weapon_id) const {
    return std::find(_blacklist.begin(), _blacklist.end(), weapon_id) != _blacklist.end();
}
