// The client's prediction of its own character, once the server agreed to it: every input is
// applied at once with the server's movement code (Sim_Motion) and the same physics, on a private
// space holding a copy of the map's static colliders and one body. A state the server sends that
// differs from the prediction after the same input puts the character back where the server has
// it and replays the inputs the server has not applied yet. The drawn position carries the
// difference to the previous prediction away over about 0.1 s; a large one (a teleport, a
// respawn, a push the client could not know) is taken at once. Other characters are not part of
// the private space: bumping into one is corrected.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "libgame/net/client/kelnet_client.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/sim2/s2_motion.h"

class gm_Object;
class GMPS_Physim_Chipmunk;

class Sim_OwnPrediction {
public:
    // A correction farther than this is taken at once: more than a character's radius.
    static constexpr float SNAP_DISTANCE = 40.0f;
    // The drawn difference shrinks by this factor every second (95 % gone after 0.1 s).
    static constexpr float SMOOTHING_RATE = 30.0f;
    static constexpr float CHARACTER_RADIUS = 32.0f;

    struct Counters {
        uint64_t states = 0;       // server states reconciled
        uint64_t corrections = 0;  // of them, those compared with a drawn prediction
        uint64_t snaps = 0;        // corrections taken at once
        float last_error = 0.0f;   // of the last correction: the prediction's distance from the replayed state
    };

    Sim_OwnPrediction();
    ~Sim_OwnPrediction();
    Sim_OwnPrediction(const Sim_OwnPrediction&) = delete;
    Sim_OwnPrediction& operator=(const Sim_OwnPrediction&) = delete;

    // Copies the static, solid colliders under `map_root` from the process's physics service into
    // the private space (replacing any copied before) and forgets the prediction.
    void build(gm_Object* map_root);
    // Forgets the prediction (the client left, or the map changed); the colliders stay.
    void reset();

    // One fixed step with an input that just went out. Inputs before the first server state, or
    // while the character is dead, only wait for the next one.
    void step(const KelNet_SentInput& sent);
    // A state from the server: unless the prediction had it, back to it, then the inputs of
    // `sent` after it once more. A state older than one already taken (over UDP they can come out
    // of order) is ignored.
    void reconcile(const KelNet_MoveState& state, const std::deque<KelNet_SentInput>& sent);
    // Per frame: the drawn difference decays.
    void frame(float dt);

    // Where the own character is drawn: the prediction plus what remains of the last difference.
    // None before the first state and while the character is dead (it is drawn as the server
    // sends it then).
    std::optional<kv_vec2> drawn_position() const;
    // Whether the server's last state has the character alive.
    bool alive() const { return _has_state && !_dead; }
    // The prediction itself, at the last input stepped.
    kv_vec2 predicted_position() const { return _position; }
    uint32_t last_sequence() const { return _sequence; }
    const Counters& counters() const { return _counters; }
    size_t static_collider_count() const { return _static_colliders.size(); }

private:
    void _clear_statics();
    // The server's tick for this input: movement, the collider's state, the physics step.
    void _simulate(const InputRecord& input);
    // Keeps the state after the input `_sequence` as the server would send it.
    void _record();
    // Whether the prediction after the state's input was that state.
    bool _predicted_as(const KelNet_MoveState& server) const;

    std::unique_ptr<GMPS_Physim_Chipmunk> _physics;
    uint64_t _body = 0;
    uint64_t _collider = 0;
    std::vector<uint64_t> _static_bodies;
    std::vector<uint64_t> _static_colliders;

    Sim_Motion _motion;
    bool _has_state = false;
    bool _dead = false;
    uint16_t _life_count = 0;
    float _recoil_seconds_left = 0.0f;
    uint32_t _acknowledged = 0;  // the input sequence of the newest server state taken
    uint32_t _sequence = 0;      // the newest input stepped
    kv_vec2 _position{0, 0};
    kv_vec2 _offset{0, 0};       // drawn minus predicted, decaying
    // The state after each of the newest inputs, by sequence.
    std::array<KelNet_MoveState, KelNet_Client::INPUT_HISTORY_MAX> _predicted{};
    Counters _counters;
};
