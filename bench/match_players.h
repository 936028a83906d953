// Simulated players for load runs against a running match server: each is a KelNet client over
// ENet that sends its version once connected, then one input record every fixed step, and
// counts what the server sends it. The match benchmark and the soak clients drive them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libgame/net/kelnet_records.h"
#include "libgame/net/kelnet_world_delta.h"
#include "tests/support/enet_client.h"

// How a player's input is chosen every step.
enum class kd_InputStyle {
    scripted,  // a fixed pattern per player: walks, turns, fires in bursts, picks up and switches weapons
    random,    // random keys and aim, held for a random number of steps
};

class kd_MatchPlayer {
public:
    kd_MatchPlayer(uint32_t index, kd_InputStyle style, uint32_t seed);

    // Starts a fresh connection (a new ENet host); false when it could not be started.
    bool join(uint16_t port);
    // Orderly leave: the server is told at once. `vanish` drops the host without a word, so the
    // server only notices through its time-out.
    void leave(bool vanish);

    // Receives everything pending, then sends this step's input once the connection is open.
    // A player with a service interval above 1 touches its host only every that many steps, so
    // that it acknowledges what the server sends late, as a client on a bad link would.
    void step(uint64_t tick);
    uint32_t service_interval = 1;
    // Asks for world states as differences after the version, and decodes them.
    bool world_deltas = false;
    // Sent after the version when non-zero, as the client of a logged-in player does.
    uint32_t user_id = 0;
    // Asks to predict its own character after the version, then numbers its inputs (three to a
    // message, newest first, drawn 50 ms behind the server as the game's client draws).
    bool predicting = false;
    // Asks for the server's clock every step, as the game's client does.
    bool clock_requests = false;

    bool joined() const { return _client != nullptr; }
    bool connected() const { return _client && _client->connected && !_client->disconnected; }
    // The server closed the connection, or the attempt failed (no free slot, time-out).
    bool dropped() const { return _client && _client->disconnected; }
    // Whether a status text has arrived since the last join.
    bool saw_status(const std::string& text) const;
    // Results documents received since the last join, and those with a row under this player's
    // user id (the server names a player only after the account service has vouched for it).
    uint64_t results_received = 0;
    uint64_t own_results = 0;

    // Reset with reset_counters(); every received packet counts, whatever its kind.
    uint64_t bytes_received = 0;
    uint64_t packets_received = 0;
    uint64_t world_states = 0;
    uint64_t world_state_bytes = 0;
    std::array<uint64_t, 256> bytes_by_message{};  // by the message id in front
    // Only when `measure_snapshots` is set: what the world states held, and what each would
    // have weighed with every one of `full_characters` characters in it (the bullets as sent).
    bool measure_snapshots = false;
    uint32_t full_characters = 25;
    uint64_t characters_seen = 0;
    uint64_t bullets_seen = 0;
    uint64_t full_world_state_bytes = 0;
    uint64_t refused_world_deltas = 0;
    void reset_counters();

private:
    void _count(const PKTByteVector& packet);
    // Status texts and results, from a written or a compact effect.
    void _read_effect(const EffectRecord& effect);
    InputRecord _scripted_input(uint64_t tick) const;
    InputRecord _random_input();

    uint32_t _index;
    kd_InputStyle _style;
    std::mt19937 _rng;
    std::unique_ptr<kd_ENetClient> _client;
    bool _version_sent = false;
    std::vector<std::string> _statuses;  // distinct, in order of arrival
    KelNet_WorldDeltaDecoder _deltas;
    InputRecord _held;
    uint32_t _hold_steps = 0;
    uint32_t _input_sequence = 0;
    std::array<InputRecord, 3> _recent_inputs{};  // newest first
};
