// The player's own shots, shown when the trigger is pulled instead of a round trip later, while
// the client predicts its own character. It follows the held weapon's firing rules from its
// document (the interval between shots, semi-automatic triggers, the rounds in the magazine) and
// waits out a reload or a weapon switch; weapons whose shots it cannot foresee (grenades, bursts
// spread over time) and the moments it cannot be sure of (just after a switch, a pick-up or a
// drop, until the server's report of the held weapon is fresh again) are left to the server's
// effects as before. The server still fires every bullet and decides every hit: its shot effects
// confirm the shown shots (and are then not shown again), and its ammunition reports are counted
// down by the shots it has not confirmed yet.
#pragma once

#include <cstdint>
#include <deque>

#include "libgame/net/kelnet_records.h"
#include "libgame/sim2/s2_weapon_config.h"

class Sim_OwnShots {
public:
    // A shown shot the server has not confirmed within this is taken as one it never fired.
    static constexpr float CONFIRM_SECONDS = 1.0f;
    // After a switch, pick-up or drop, reports are trusted again once this much more than a
    // round trip has passed.
    static constexpr float REPORT_MARGIN_SECONDS = 0.1f;

    // The server's report of the held weapon: its document (null when unknown or no weapon),
    // rounds and magazine size.
    void on_weapon_report(const Sim_WeaponConfig* config, int32_t rounds, int32_t magazine_size);
    // A reload, switch or cooldown bar of that many seconds started at the server (0 ends it).
    void on_progress(float seconds);
    // The server's shot effect for the own character: true when it confirms a shot shown already.
    bool on_server_shot();

    // One fixed step of `dt` seconds with the input that just went out, while the character is
    // `alive`, over a link of `round_trip_s`. True when it shows a shot.
    bool step(const InputRecord& input, float dt, bool alive, float round_trip_s);
    // Forgets everything (the client left, or stopped predicting).
    void reset();

    // The ammunition to show: the server's count less the shots it has not confirmed.
    int32_t shown_rounds() const;
    int32_t magazine_size() const { return _magazine_size; }
    // The held weapon's document as last reported (null: unknown, or no weapon).
    const Sim_WeaponConfig* config() const { return _config; }
    size_t unconfirmed() const { return _unconfirmed.size(); }

private:
    const Sim_WeaponConfig* _config = nullptr;
    int32_t _rounds = 0;
    int32_t _magazine_size = 0;
    float _clock = 0.0f;           // seconds of steps since the reset
    float _last_shot = -1.0e9f;    // when the last shot was shown
    float _busy_until = 0.0f;
    float _reports_trusted_from = 0.0f;
    float _last_report = -1.0e9f;
    int8_t _slot = -1;             // the weapon slot of the last input (-1: none yet)
    std::deque<float> _unconfirmed;  // when each shot the server has not confirmed was shown
};
