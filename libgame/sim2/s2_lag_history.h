// Where every character was over the last LAG_HISTORY_MS of server time, one record a tick taken
// after the physics step, so that a bullet of a client that predicts its own character is judged
// against the characters where that client saw them when it fired (lag compensation). The world
// space records in its post-tick and forgets at shutdown; the projectile stepper reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "kavel/kv_types.h"

class Sim_DuvedCharacter;

namespace Sim_WorldSpace {

inline constexpr int32_t LAG_HISTORY_MS = 250;

// The clock the records are taken with: the wire clock (kelnet_clock_now_ms), in which clients
// report what they draw, unless a test scripts it; null (and shutdown) restores the wire clock.
void set_lag_history_clock(int64_t (*clock)());
// The greatest rewind, in milliseconds, kept between 0 and LAG_HISTORY_MS. 0 (every bullet judged
// against the present) until set, and again after shutdown.
void set_lag_compensation_ms(int32_t milliseconds);
int32_t get_lag_compensation_ms();

// One record of every character of the table, at the clock's time.
void _record_lag_history(const std::unordered_map<uint16_t, Sim_DuvedCharacter*>& characters);
void _clear_lag_history();
// The time of the newest record: the server time of the world as it stands (0 before the first).
int64_t lag_history_now();
// How far back a bullet of this shooter is judged: what its client was drawing when it sent
// the input that fired, up to the cap. 0 for computer players, clients that do not predict and
// clients that sent no drawn time yet.
int32_t shooter_rewind_ms(int32_t shooter_sim_id);
// Where the character was at `time`, between the two records around it (the oldest record for
// a time before it). None when the character could not be hit then (dead, or knocked so hard that
// its collider was off), was on another life than `life_count`, or is missing from the records.
std::optional<kv_vec2> past_position(uint16_t sim_id, int64_t time, int32_t life_count);

}  // namespace Sim_WorldSpace
