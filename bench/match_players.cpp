/*
 * Drives one simulated KelNet client per kd_MatchPlayer. join opens an ENet connection from a
 * loopback address of its own, and step, called once per tick, drains received packets into the
 * counters before it sends anything. The first step that finds the connection open sends the
 * version and the optional delta, prediction and user-id requests once. Every later serviced step
 * sends one input, either on its own or as a numbered batch of the newest three. World states and
 * effects that arrive feed the byte counts, the status list and the results counts; join clears
 * the status list and results counts for each new connection, while reset_counters clears only the
 * traffic and snapshot counts.
 */
#include "bench/match_players.h"

#include <algorithm>
#include <cmath>

#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_prediction.h"

namespace {

// Float constant for turning the scripted aim from degrees into radians.
constexpr float PI = 3.14159265f;

}  // namespace

kd_MatchPlayer::kd_MatchPlayer(uint32_t index, kd_InputStyle style, uint32_t seed)
    : _index(index), _style(style), _rng(seed ^ (index * 2654435761u)) {}

bool kd_MatchPlayer::join(uint16_t port) {
    // A new client for each join, with the version flag, difference decoder, statuses, input
    // numbering and results counts reset, so nothing from an earlier connection carries over; the
    // traffic counters are left to reset_counters.
    _client = std::make_unique<kd_ENetClient>();
    _version_sent = false;
    _deltas = {};
    _statuses.clear();
    _input_sequence = 0;
    results_received = own_results = 0;
    // Each player sends from a loopback address of its own, as players on different machines
    // would, so that the server's share per address does not limit the load.
    if (_client->connect(port, "127.0.0." + std::to_string(10 + _index % 240))) return true;
    // Failure leaves no client, so joined() is false and the caller may try again later.
    _client.reset();
    return false;
}

void kd_MatchPlayer::leave(bool vanish) {
    if (!_client) return;
    // Only an open connection is told; one still connecting or already closed is simply dropped
    // with its host.
    if (!vanish && _client->connected && !_client->disconnected) KelNet_ENetHost::disconnect_now(_client->server, 0);
    _client.reset();
}

bool kd_MatchPlayer::saw_status(const std::string& text) const {
    return std::find(_statuses.begin(), _statuses.end(), text) != _statuses.end();
}

void kd_MatchPlayer::reset_counters() {
    // Results counts and statuses are not touched here; they last until the next join.
    bytes_received = packets_received = world_states = world_state_bytes = 0;
    characters_seen = bullets_seen = full_world_state_bytes = refused_world_deltas = 0;
    bytes_by_message.fill(0);
}

void kd_MatchPlayer::step(uint64_t tick) {
    // With service_interval 180, only ticks 0, 180, 360 and so on service the host and send input;
    // the max makes an interval of 0 act as 1 instead of dividing by zero.
    if (!_client || tick % std::max<uint32_t>(service_interval, 1) != 0) return;
    _client->service();
    // Packets are counted before the connection check, so those that arrive as a connection closes
    // still count.
    for (const PKTByteVector& packet : _client->packets) _count(packet);
    _client->packets.clear();
    if (!connected()) return;
    // These requests go out once per connection, in this order, on the first step that finds it
    // open.
    if (!_version_sent) {
        _client->send_version(KELNET_VERSION.major, KELNET_VERSION.minor, KELNET_VERSION.patch);
        if (world_deltas) _client->send(kelnet_delta_request_message());
        if (predicting) _client->send(kelnet_predict_request_message());
        if (user_id != 0) {
            PKTByteVector message{MSG_USER_ID};
            pkt_append_u32(message, user_id);
            _client->send(message);
        }
        _version_sent = true;
    }
    const InputRecord input = _style == kd_InputStyle::scripted ? _scripted_input(tick) : _random_input();
    // Input and clock requests go unreliable, as the game's own client sends them.
    if (clock_requests) {
        PKTByteVector request{MSG_CLOCK_REQUEST};
        pkt_append_i64(request, kelnet_clock_now_ms());
        KelNet_ENetHost::send(_client->server, request, KelNet_UDPDelivery::unreliable);
    }
    if (!predicting) {
        KelNet_ENetHost::send(_client->server, kelnet_message(MSG_INPUT, pkt_encode_record(input)),
                              KelNet_UDPDelivery::unreliable);
        return;
    }
    // Shifts the kept inputs one place toward the back and drops the oldest, so [a, b, c] becomes
    // [c, a, b] and slot 0 then takes the new input.
    std::rotate(_recent_inputs.rbegin(), _recent_inputs.rbegin() + 1, _recent_inputs.rend());
    _recent_inputs[0] = input;
    ++_input_sequence;
    KelNet_InputBatch batch{_input_sequence, kelnet_clock_now_ms() - 50, {}};
    // The first batch holds one input and the second two, since no more exist yet; from the third
    // on, every batch holds three.
    batch.inputs.assign(_recent_inputs.begin(), _recent_inputs.begin() + std::min<uint32_t>(_input_sequence, 3));
    KelNet_ENetHost::send(_client->server, kelnet_encode_input_batch(batch), KelNet_UDPDelivery::unreliable);
}

void kd_MatchPlayer::_count(const PKTByteVector& packet) {
    bytes_received += packet.size();
    ++packets_received;
    // An empty packet counts toward bytes and packets but has no message id to sort by.
    if (packet.empty()) return;
    // The leading byte indexes the 256 slots directly.
    bytes_by_message[packet[0]] += packet.size();
    if (packet[0] == MSG_EFFECT) {
        EffectRecord effect;
        // An effect that fails to decode is skipped.
        if (pkt_decode_record(packet.data() + 1, packet.size() - 1, effect)) _read_effect(effect);
        return;
    }
    if (packet[0] == MSG_EFFECTS) {
        std::vector<EffectRecord> effects;
        kelnet_decode_compact_effects(packet.data() + 1, packet.size() - 1, effects);
        for (const EffectRecord& effect : effects) _read_effect(effect);
        return;
    }
    if (packet[0] != MSG_WORLD_STATE && packet[0] != MSG_WORLD_DELTA) return;
    ++world_states;
    world_state_bytes += packet.size();
    // Differences are decoded by every player, as a client must to follow them.
    WorldStateRecord state;
    // A difference for which the decoder returns true adds to refused_world_deltas and is measured
    // no further; otherwise state holds the decoded world.
    if (packet[0] == MSG_WORLD_DELTA && _deltas.decode(packet.data() + 1, packet.size() - 1, state)) {
        ++refused_world_deltas;
        return;
    }
    if (!measure_snapshots) return;
    // A full state is decoded here; a difference was already decoded above into the same record.
    if (packet[0] == MSG_WORLD_STATE && !pkt_decode_record(packet.data() + 1, packet.size() - 1, state)) return;
    characters_seen += state.characters.size();
    bullets_seen += state.bullets.size();
    // Every character visible, each with a full record.
    CharacterRecord filler;
    filler.running = true;
    // The real characters are replaced with full_characters copies of one running record, and the
    // bullets stay as sent; with the default of 25, this gives the size of a state that shows
    // every character.
    state.characters.assign(full_characters, filler);
    // The 1 adds the message id byte that comes before the record.
    full_world_state_bytes += 1 + pkt_encode_record(state).size();
}

void kd_MatchPlayer::_read_effect(const EffectRecord& effect) {
    TextRecord text;
    if (!pkt_read_effect(effect.payload, text)) return;
    // Statuses are stored once, however often the server repeats them.
    if (effect.kind == EFFECT_STATUS_TEXT && !saw_status(text.text)) _statuses.push_back(text.text);
    if (effect.kind == EFFECT_RESULTS && !text.text.empty()) {
        ++results_received;
        // With user id 42 the search is for "user_id":42, and the trailing comma keeps a row for
        // user 421 from matching.
        if (user_id != 0 && text.text.find("\"user_id\":" + std::to_string(user_id) + ",") != std::string::npos)
            ++own_results;
    }
}

// Each player walks a direction of its own for one to two seconds, turns its aim at its own
// pace, fires in bursts with a phase of its own, and now and then picks up, switches, reloads,
// sneaks or leans, so that every part of a character's step runs.
InputRecord kd_MatchPlayer::_scripted_input(uint64_t tick) const {
    InputRecord input;
    // Legs last 60 to 119 ticks depending on the index (index 1 walks 77-tick legs); adding the
    // index to the leg number starts players on different directions.
    const uint64_t leg_length = 60 + (_index * 17) % 60;
    const uint64_t leg = tick / leg_length + _index;
    // Eight of the nine leg values walk the eight compass directions in turn; the ninth stands
    // still.
    switch (leg % 9) {
    case 0: input.move_up = true; break;
    case 1: input.move_up = input.move_right = true; break;
    case 2: input.move_right = true; break;
    case 3: input.move_right = input.move_down = true; break;
    case 4: input.move_down = true; break;
    case 5: input.move_down = input.move_left = true; break;
    case 6: input.move_left = true; break;
    case 7: input.move_left = input.move_up = true; break;
    default: break;  // stands still
    }
    // Aim turns 1 to 4 degrees per tick from a start of 15 degrees per index; index 2 at tick 10
    // aims at 30 + 30 = 60 degrees.
    const float turn_rate = 1.0f + static_cast<float>(_index % 4);
    input.aim_angle = std::fmod(static_cast<float>(_index) * 15.0f + static_cast<float>(tick) * turn_rate, 360.0f);
    const float radians = input.aim_angle * PI / 180.0f;
    input.aim_point_x = 200.0f * std::cos(radians);
    input.aim_point_y = 200.0f * std::sin(radians);

    // Each 120-tick cycle, offset by 11 ticks per index, fires for its first 30 ticks, with fresh
    // presses at ticks 0 and 15.
    const uint64_t burst = (tick + _index * 11) % 120;
    input.fire = burst < 30;
    input.fire_pressed = burst == 0 || burst == 15;
    input.interact = (tick + _index) % 45 == 0;
    input.weapon_slot = static_cast<int8_t>((tick / 300 + _index) % 2);
    input.reload = (tick + _index * 7) % 400 == 0;
    // Sneaking and leaning follow the leg number, so each holds for a whole leg.
    input.sneak = leg % 5 == 4;
    input.lean = leg % 7 == 1 ? 1 : leg % 7 == 2 ? 255 : 0;
    return input;
}

InputRecord kd_MatchPlayer::_random_input() {
    // A new input is drawn only when the last one's hold has run out, and it is then returned for
    // 1 to 90 steps.
    if (_hold_steps == 0) {
        std::uniform_int_distribution<int> bit(0, 1);
        std::uniform_real_distribution<float> angle(-720.0f, 720.0f);
        std::uniform_real_distribution<float> point(-2000.0f, 2000.0f);
        _held = InputRecord();
        _held.move_up = bit(_rng);
        _held.move_down = bit(_rng);
        _held.move_left = bit(_rng);
        _held.move_right = bit(_rng);
        _held.fire = bit(_rng);
        // A press is drawn only while fire is held, so fire_pressed never comes without fire.
        _held.fire_pressed = _held.fire && bit(_rng);
        _held.interact = bit(_rng);
        // Drop comes up in one draw of sixteen and reload in one of eight, so both are rarer than
        // the even-odds keys.
        _held.drop = std::uniform_int_distribution<int>(0, 15)(_rng) == 0;
        _held.reload = std::uniform_int_distribution<int>(0, 7)(_rng) == 0;
        _held.sneak = bit(_rng);
        _held.aim_angle = angle(_rng);
        _held.aim_point_x = point(_rng);
        _held.aim_point_y = point(_rng);
        _held.weapon_slot = static_cast<int8_t>(std::uniform_int_distribution<int>(-1, 4)(_rng));
        constexpr uint8_t LEANS[] = {0, 1, 255};
        _held.lean = LEANS[std::uniform_int_distribution<int>(0, 2)(_rng)];
        _hold_steps = std::uniform_int_distribution<uint32_t>(1, 90)(_rng);
    }
    // The draw sets at least 1, so the countdown cannot wrap below zero.
    --_hold_steps;
    return _held;
}
