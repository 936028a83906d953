// The dedicated server as a process: two clients written on the project's own KelNet code join
// `keldrift --server --headless`, follow the arena's opening to a running game, walk and shoot.
// The first client speaks UDP; the second speaks UDP or WebSocket, so both transports meet in
// one match.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/net/kelnet_world_delta.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/match_clients.h"
#include "tests/support/test_env.h"

namespace {

std::vector<EffectRecord> effects_of_kind(const kd_MatchClient& client, KelNet_EffectKind kind) {
    std::vector<EffectRecord> found;
    for (const PKTByteVector& packet : client.packets()) {
        if (packet.empty() || packet[0] != MSG_EFFECT) continue;
        EffectRecord effect;
        if (pkt_decode_record(packet.data() + 1, packet.size() - 1, effect) && pkt_effect_kind(effect) == kind)
            found.push_back(effect);
    }
    return found;
}

// The status texts a client received, in order, without repeats.
std::vector<std::string> status_texts(const kd_MatchClient& client) {
    std::vector<std::string> texts;
    for (const EffectRecord& effect : effects_of_kind(client, EFFECT_STATUS_TEXT)) {
        TextRecord text;
        if (pkt_read_effect(effect.payload, text) && (texts.empty() || texts.back() != text.text))
            texts.push_back(text.text);
    }
    return texts;
}

// The health values a client was told for one character, in order.
std::vector<float> health_of(const kd_MatchClient& client, uint16_t sim_id) {
    std::vector<float> values;
    for (const EffectRecord& effect : effects_of_kind(client, EFFECT_HEALTH)) {
        PKTEffectValue health;
        if (effect.subject == static_cast<int16_t>(sim_id) && pkt_read_effect(effect.payload, health))
            values.push_back(health.value);
    }
    return values;
}

bool wounded(const kd_MatchClient& client, uint16_t sim_id, float max_health) {
    const std::vector<float> values = health_of(client, sim_id);
    return std::any_of(values.begin(), values.end(), [&](float v) { return v < max_health; });
}

// The world states a client received from packet `from` on, whichever format carried them
// (differences are decoded from the first, as the client does).
std::vector<WorldStateRecord> snapshots(const kd_MatchClient& client, size_t from = 0) {
    std::vector<WorldStateRecord> states;
    KelNet_WorldDeltaDecoder deltas;
    for (size_t i = 0; i < client.packets().size(); ++i) {
        const PKTByteVector& packet = client.packets()[i];
        WorldStateRecord state;
        if (packet.empty()) continue;
        const bool decoded =
            packet[0] == MSG_WORLD_DELTA ? deltas.decode(packet.data() + 1, packet.size() - 1, state) == nullptr
            : packet[0] == MSG_WORLD_STATE && pkt_decode_record(packet.data() + 1, packet.size() - 1, state);
        if (decoded && i >= from) states.push_back(std::move(state));
    }
    return states;
}

size_t count_of(const kd_MatchClient& client, uint8_t message_id) {
    return static_cast<size_t>(std::count_if(client.packets().begin(), client.packets().end(),
                                             [&](const PKTByteVector& p) { return !p.empty() && p[0] == message_id; }));
}

// Where the latest snapshot that shows a character puts it. Hidden records (inside a building
// the viewer is not in) carry no position and are skipped.
std::optional<kv_vec2> last_seen(const std::vector<WorldStateRecord>& states, uint16_t sim_id) {
    for (auto state = states.rbegin(); state != states.rend(); ++state)
        for (const CharacterRecord& c : state->characters)
            if (c.sim_id == static_cast<int16_t>(sim_id) && !c.hidden) return kv_vec2{c.pose.x, c.pose.y};
    return std::nullopt;
}

// How far from where it was first seen a viewer's snapshots put a character, at most.
float farthest_travel(const std::vector<WorldStateRecord>& states, uint16_t sim_id) {
    std::optional<kv_vec2> start;
    float farthest = 0.0f;
    for (const WorldStateRecord& state : states)
        for (const CharacterRecord& c : state.characters) {
            if (c.sim_id != static_cast<int16_t>(sim_id) || c.hidden) continue;
            const kv_vec2 at{c.pose.x, c.pose.y};
            if (!start) start = at;
            farthest = std::max(farthest, std::hypot(at.x - start->x, at.y - start->y));
        }
    return farthest;
}

uint16_t peer_id_of(const kd_MatchClient& client) {
    uint16_t id = 0;
    if (!client.packets().empty() && client.packets()[0][0] == MSG_PEER_ID) client.packets()[0].read_be(1, id);
    return id;
}

constexpr float MAX_HEALTH = 100.0f;

// The UDP and WebSocket ports of the server's ready line for the duel yard, once it was printed.
bool duel_ports(const std::string& output, uint16_t& udp_port, uint16_t& ws_port) {
    static const std::regex ready("match server ready: map m_duel01, UDP port ([0-9]+), WebSocket port ([0-9]+)");
    std::smatch m;
    if (!std::regex_search(output, m, ready)) return false;
    udp_port = static_cast<uint16_t>(std::stoi(m[1]));
    ws_port = static_cast<uint16_t>(std::stoi(m[2]));
    return true;
}

class MatchServer : public kd_KelNetTest, public ::testing::WithParamInterface<const char*> {};
// The parameter: whether the client that asks for differences speaks WebSocket (the other UDP).
class MixedFormats : public kd_KelNetTest, public ::testing::WithParamInterface<bool> {};
class ComputerPlayers : public kd_KelNetTest {};

}  // namespace

// The duel yard's spawns face each other, so the second client can pick up the weapon lying at
// its feet and shoot the first without having to find a way round.
TEST_P(MatchServer, TwoClientsJoinWalkAndShoot) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})";

    std::unique_ptr<kd_MatchClient> walker = std::make_unique<kd_UdpMatchClient>();
    const bool websocket = std::string(GetParam()) == "websocket";
    std::unique_ptr<kd_MatchClient> shooter;
    if (websocket) shooter = std::make_unique<kd_WebSocketMatchClient>();
    else shooter = std::make_unique<kd_UdpMatchClient>();

    bool joined = false;
    bool versions_sent[2] = {false, false};
    size_t watch_from = 0;  // the shooter's first packet once the game runs
    int walk_steps = 0, shoot_steps = 0;
    // Port 0 lets the OS pick, so each transport reports its own port.
    auto send_input = [](kd_MatchClient& client, const InputRecord& input) {
        client.send(kelnet_message(MSG_INPUT, pkt_encode_record(input)));
    };
    auto step = [&](const std::string& output) {
        if (!joined) {
            uint16_t udp_port = 0, ws_port = 0;
            if (!duel_ports(output, udp_port, ws_port)) return false;
            joined = walker->connect(udp_port) && shooter->connect(websocket ? ws_port : udp_port);
            if (!joined) return true;
        }
        kd_MatchClient* clients[2] = {walker.get(), shooter.get()};
        for (int i = 0; i < 2; ++i)
            if (clients[i]->service() && !versions_sent[i]) {
                clients[i]->send(kelnet_version_message());
                versions_sent[i] = true;
            }
        if (watch_from == 0) {
            const std::vector<std::string> texts = status_texts(*walker);
            if (std::find(texts.begin(), texts.end(), "GAME IN PROGRESS...") == texts.end()) return false;
            watch_from = shooter->packets().size();
        }
        // The walker heads down the yard and back up to where it began, out of the lane and into
        // it again; the shooter watches.
        if (walk_steps < 170) {
            InputRecord walk;
            ++walk_steps;
            walk.move_down = walk_steps < 75;
            walk.move_up = walk_steps >= 75 && walk_steps < 150;
            send_input(*walker, walk);
            return false;
        }
        // Then the shooter takes up the weapon at its feet and fires at the walker until both
        // clients have been told of a wound, or gives up.
        const uint16_t target = peer_id_of(*walker), self = peer_id_of(*shooter);
        const std::vector<WorldStateRecord> seen = snapshots(*shooter, shooter->packets().size() > 30 ? shooter->packets().size() - 30 : 0);
        const std::optional<kv_vec2> from = last_seen(seen, self), to = last_seen(seen, target);
        InputRecord shot;
        shot.interact = shoot_steps < 60;
        if (from && to) {
            const kv_vec2 d = *to - *from;
            shot.aim_angle = std::atan2(d.y, d.x) * 180.0f / KV_PI;
            shot.aim_point_x = to->x;
            shot.aim_point_y = to->y;
            shot.fire = shot.fire_pressed = !shot.interact;
        }
        send_input(*shooter, shot);
        ++shoot_steps;
        return (wounded(*walker, target, MAX_HEALTH) && wounded(*shooter, target, MAX_HEALTH)) || shoot_steps > 3000;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, {"XDG_DATA_HOME=" + dir.path()}, step,
        SIGTERM, 90000);

    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos);
    // The statistics report closes the log, the UDP snapshot pass timed in it.
    const size_t report = r.output.find("[SERVER]: statistics at shutdown:\n");
    ASSERT_NE(report, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("encode_world_state__UDP(): ", report), std::string::npos) << r.output.substr(report);
    const uint16_t walker_id = peer_id_of(*walker), shooter_id = peer_id_of(*shooter);
    ASSERT_NE(walker_id, 0);
    ASSERT_NE(shooter_id, 0);
    EXPECT_NE(walker_id, shooter_id);
    // Whoever joined first waited alone; the second player's arrival starts the game for both.
    std::vector<std::string> expected = {"WAITING FOR MORE PLAYERS...", "GAME STARTING!", "GAME IN PROGRESS..."};
    const bool walker_first = walker_id < shooter_id;
    for (const kd_MatchClient* client : {walker_first ? walker.get() : shooter.get(), walker_first ? shooter.get() : walker.get()}) {
        const std::vector<std::string> texts = status_texts(*client);
        ASSERT_GE(texts.size(), expected.size()) << r.output;
        EXPECT_TRUE(std::search(texts.begin(), texts.end(), expected.begin(), expected.end()) != texts.end())
            << texts.front() << " ... " << texts.back();
        EXPECT_GT(snapshots(*client).size(), 60u);
        expected.erase(expected.begin());
    }

    // The yard is open below the spawns, so the walk gets well clear of where it began.
    EXPECT_GT(farthest_travel(snapshots(*shooter, watch_from), walker_id), 5.0f);
    // Both players were told of the same wound: full health at the round's start, then less.
    EXPECT_TRUE(wounded(*walker, walker_id, MAX_HEALTH)) << r.output;
    EXPECT_TRUE(wounded(*shooter, walker_id, MAX_HEALTH)) << r.output;
    EXPECT_FALSE(health_of(*walker, walker_id).empty() || health_of(*walker, walker_id).front() != MAX_HEALTH);
    EXPECT_FALSE(wounded(*walker, shooter_id, MAX_HEALTH));
}

INSTANTIATE_TEST_SUITE_P(Transports, MatchServer, ::testing::Values("udp", "websocket"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A client built on the written format and one that asks for world-state differences and for
// prediction play one match: each sees the other walk, and the written-format client is sent
// nothing but the written messages.
TEST_P(MixedFormats, AWrittenFormatClientAndADifferenceClientEachSeeTheOtherWalk) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_duel01"}})";
    const bool delta_on_websocket = GetParam();
    std::unique_ptr<kd_MatchClient> written, delta;
    if (delta_on_websocket) {
        written = std::make_unique<kd_UdpMatchClient>();
        delta = std::make_unique<kd_WebSocketMatchClient>();
    } else {
        written = std::make_unique<kd_WebSocketMatchClient>();
        delta = std::make_unique<kd_UdpMatchClient>();
    }

    bool joined = false, started = false;
    bool opened[2] = {false, false};
    int walk_steps = 0;
    std::chrono::steady_clock::time_point walk_start;
    auto step = [&](const std::string& output) {
        if (!joined) {
            uint16_t udp_port = 0, ws_port = 0;
            if (!duel_ports(output, udp_port, ws_port)) return false;
            joined = written->connect(delta_on_websocket ? udp_port : ws_port) &&
                     delta->connect(delta_on_websocket ? ws_port : udp_port);
            if (!joined) return true;
        }
        kd_MatchClient* clients[2] = {written.get(), delta.get()};
        for (int i = 0; i < 2; ++i)
            if (clients[i]->service() && !opened[i]) {
                clients[i]->send(kelnet_version_message());
                if (i == 1) clients[i]->send(kelnet_delta_request_message());
                if (i == 1) clients[i]->send(kelnet_predict_request_message());
                opened[i] = true;
            }
        if (!started) {
            const std::vector<std::string> texts = status_texts(*written);
            started = std::find(texts.begin(), texts.end(), "GAME IN PROGRESS...") != texts.end();
            return false;
        }
        // Both walk down the yard and back, away from their spawns and towards them again, for
        // long enough in time that a loaded machine still runs well over a hundred ticks.
        const auto now = std::chrono::steady_clock::now();
        if (walk_steps == 0) walk_start = now;
        const auto walked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - walk_start).count();
        InputRecord walk;
        walk.move_down = walked_ms < 1250;
        walk.move_up = walked_ms >= 1250;
        written->send(kelnet_message(MSG_INPUT, pkt_encode_record(walk)));
        // The predicting client numbers its inputs, each sent twice (the second batch repeats it).
        KelNet_InputBatch batch{static_cast<uint32_t>(walk_steps + 1), kelnet_clock_now_ms() - 50, {walk}};
        delta->send(kelnet_encode_input_batch(batch));
        delta->send(kelnet_encode_input_batch(batch));
        return ++walk_steps > 130 && walked_ms > 2500;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, {"XDG_DATA_HOME=" + dir.path()}, step,
        SIGTERM, 90000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_GT(walk_steps, 130) << r.output;
    const uint16_t written_id = peer_id_of(*written), delta_id = peer_id_of(*delta);
    ASSERT_TRUE(written_id != 0 && delta_id != 0);

    // The written format only for the one, differences only (after the one answer) for the other.
    for (const PKTByteVector& p : written->packets())
        EXPECT_TRUE(p[0] < MSG_DELTA_ACCEPT) << "message " << static_cast<int>(p[0]) << " is not of the written format";
    EXPECT_EQ(count_of(*written, MSG_WORLD_DELTA), 0u);
    EXPECT_EQ(count_of(*written, MSG_DELTA_ACCEPT), 0u);
    // The predicting client's own character came back every third tick, with its inputs counted,
    // and its effects came compact.
    EXPECT_EQ(count_of(*delta, MSG_PREDICT_ACCEPT), 1u);
    EXPECT_GT(count_of(*delta, MSG_MOVE_STATE), 30u);
    const auto agreed = std::find_if(delta->packets().begin(), delta->packets().end(),
                                     [](const PKTByteVector& p) { return p[0] == MSG_PREDICT_ACCEPT; });
    EXPECT_EQ(std::count_if(agreed, delta->packets().end(), [](const PKTByteVector& p) { return p[0] == MSG_EFFECT; }), 0);
    EXPECT_GT(count_of(*delta, MSG_EFFECTS), 0u);
    uint32_t applied = 0;
    for (const PKTByteVector& p : delta->packets()) {
        KelNet_MoveState state;
        if (p[0] != MSG_MOVE_STATE) continue;
        EXPECT_TRUE(kelnet_decode_move_state(p.data() + 1, p.size() - 1, state));
        EXPECT_GE(state.input_sequence, applied) << "the acknowledged input never goes back";
        applied = state.input_sequence;
    }
    EXPECT_GT(applied, 100u);
    EXPECT_GT(count_of(*written, MSG_WORLD_STATE), 120u);
    EXPECT_EQ(count_of(*delta, MSG_DELTA_ACCEPT), 1u);
    EXPECT_GT(count_of(*delta, MSG_WORLD_DELTA), 120u);
    const auto accept = std::find_if(delta->packets().begin(), delta->packets().end(),
                                     [](const PKTByteVector& p) { return p[0] == MSG_DELTA_ACCEPT; });
    EXPECT_EQ(std::count_if(accept, delta->packets().end(), [](const PKTByteVector& p) { return p[0] == MSG_WORLD_STATE; }), 0);
    // Every difference decoded.
    EXPECT_EQ(snapshots(*delta).size(), count_of(*delta, MSG_WORLD_DELTA) + count_of(*delta, MSG_WORLD_STATE));

    EXPECT_GT(farthest_travel(snapshots(*written), delta_id), 5.0f);
    EXPECT_GT(farthest_travel(snapshots(*delta), written_id), 5.0f);
}

INSTANTIATE_TEST_SUITE_P(Transports, MixedFormats, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "DifferencesOverWebSocket" : "DifferencesOverUDP");
});

// A person who joins a server with one computer player and stands still is found and shot: the
// computer player walks to it across the map, whichever spawns the round gave them.
TEST_F(ComputerPlayers, AClientThatStandsStillIsFoundAndShot) {
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0},
        "gameSettings": {"map_VFS": "m_unnamed04", "computerPlayers": 1, "computerPlayerLevel": 3}})";
    kd_UdpMatchClient client;
    bool joined = false, version_sent = false;
    int steps = 0;
    const std::regex ready("match server ready: map m_unnamed04, UDP port ([0-9]+)");
    auto step = [&](const std::string& output) {
        if (!joined) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            joined = true;
            if (!client.connect(static_cast<uint16_t>(std::stoi(m[1])))) return true;
        }
        if (client.service() && !version_sent) {
            client.send(kelnet_version_message());
            version_sent = true;
        }
        ++steps;
        const uint16_t self = peer_id_of(client);
        return (self != 0 && wounded(client, self, MAX_HEALTH)) || steps > 20000;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, {"XDG_DATA_HOME=" + dir.path()}, step,
        SIGTERM, 120000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    const uint16_t self = peer_id_of(client);
    ASSERT_EQ(self, 2) << "the computer player takes peer id 1";
    EXPECT_TRUE(wounded(client, self, MAX_HEALTH)) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    const std::vector<EffectRecord> shots = effects_of_kind(client, EFFECT_SHOT);
    EXPECT_TRUE(std::any_of(shots.begin(), shots.end(), [](const EffectRecord& e) { return e.subject == 1; }));
}
