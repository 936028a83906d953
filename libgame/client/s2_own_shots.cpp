#include "libgame/client/s2_own_shots.h"

#include <algorithm>
#include <cmath>

namespace {

// Timers of the server and of the client's steps count the same fixed steps; this absorbs the
// float sums.
constexpr float INTERVAL_SLACK = 1.0e-3f;

// Shots the client can show exactly as the server raises them: one effect a trigger pull.
bool foreseeable(const Sim_WeaponConfig& config) {
    const Sim_WeaponStats& stats = config.stats;
    return !config.setup.is_grenade_actuator && (stats.burst_shots == 0 || !(stats.burst_shot_interval > 0.0f));
}

}  // namespace

void Sim_OwnShots::on_weapon_report(const Sim_WeaponConfig* config, int32_t rounds, int32_t magazine_size) {
    _config = config;
    _rounds = rounds;
    _magazine_size = magazine_size;
    _last_report = _clock;
}

void Sim_OwnShots::on_progress(float seconds) {
    if (!std::isfinite(seconds)) return;
    // The cooldown bar of a slow weapon's shot is the interval the steps already keep.
    if (_config && seconds > 0.0f && std::abs(seconds - _config->stats.actuate_interval) < INTERVAL_SLACK) return;
    _busy_until = _clock + std::max(0.0f, seconds);
}

bool Sim_OwnShots::on_server_shot() {
    if (!_unconfirmed.empty()) {
        _unconfirmed.pop_front();
        return true;
    }
    // A shot the client did not show: the weapon's interval runs from about when it was fired.
    _last_shot = std::max(_last_shot, _clock);
    return false;
}

bool Sim_OwnShots::step(const InputRecord& input, float dt, bool alive, float round_trip_s) {
    _clock += dt;
    while (!_unconfirmed.empty() && _clock - _unconfirmed.front() > CONFIRM_SECONDS + round_trip_s)
        _unconfirmed.pop_front();

    // What the character holds changes at the server: reports older than that change are stale.
    if (input.weapon_slot != _slot || input.interact || input.drop) {
        if (_slot != -1 || input.interact || input.drop) _reports_trusted_from = _clock + round_trip_s + REPORT_MARGIN_SECONDS;
        _slot = input.weapon_slot;
    }

    if (!alive || !_config || _last_report < _reports_trusted_from || _clock < _busy_until) return false;
    if (!foreseeable(*_config) || shown_rounds() < 1) return false;
    const Sim_WeaponStats& stats = _config->stats;
    // As the server's weapon does: a semi-automatic fires on a fresh press only.
    if (!(stats.semi_automatic ? input.fire_pressed : input.fire)) return false;
    if (_clock - _last_shot < stats.actuate_interval - INTERVAL_SLACK) return false;
    _last_shot = _clock;
    _unconfirmed.push_back(_clock);
    return true;
}

void Sim_OwnShots::reset() { *this = Sim_OwnShots(); }

int32_t Sim_OwnShots::shown_rounds() const {
    return std::max(0, _rounds - static_cast<int32_t>(_unconfirmed.size()));
}
