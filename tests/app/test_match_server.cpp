// The dedicated server as a process: two clients written on the project's own KelNet code join
// `keldrift --server --headless` over UDP and follow the arena's opening to a running game.
#include <signal.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"
#include "tests/support/enet_client.h"
#include "tests/support/test_env.h"

namespace {

// The status texts a client received, in order, without repeats.
std::vector<std::string> status_texts(const kd_ENetClient& client) {
    std::vector<std::string> texts;
    for (const PKTByteVector& packet : client.packets) {
        if (packet.empty() || packet[0] != MSG_EFFECT) continue;
        EffectRecord effect;
        if (!pkt_decode_record(packet.data() + 1, packet.size() - 1, effect)) continue;
        TextRecord text;
        if (effect.kind != 5 || !pkt_read_effect(effect.payload, text)) continue;
        if (texts.empty() || texts.back() != text.text) texts.push_back(text.text);
    }
    return texts;
}

// How far right of where it was first seen a viewer's snapshots put a character, at most.
// Hidden records (inside a building the viewer is not in) carry no position and are skipped.
float farthest_right(const kd_ENetClient& viewer, size_t from, int16_t sim_id) {
    bool seen = false;
    float start = 0.0f, farthest = 0.0f;
    for (size_t i = from; i < viewer.packets.size(); ++i) {
        const PKTByteVector& packet = viewer.packets[i];
        if (packet.empty() || packet[0] != MSG_WORLD_STATE) continue;
        WorldStateRecord state;
        if (!pkt_decode_record(packet.data() + 1, packet.size() - 1, state)) continue;
        for (const CharacterRecord& c : state.characters) {
            if (c.sim_id != sim_id || c.hidden) continue;
            if (!seen) start = c.pose.x;
            seen = true;
            farthest = std::max(farthest, c.pose.x - start);
        }
    }
    return farthest;
}

size_t snapshots(const kd_ENetClient& client) {
    return static_cast<size_t>(std::count_if(client.packets.begin(), client.packets.end(), [](const PKTByteVector& p) {
        return !p.empty() && p[0] == MSG_WORLD_STATE;
    }));
}

}  // namespace

TEST(MatchServer, TwoClientsJoinPlayAndSeeEachOtherMove) {
    ASSERT_TRUE(kelnet_enet_initialize());
    pkt_registry_init();
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_unnamed04"}})";

    kd_ENetClient first, second;
    bool joined = false;
    // Once the game runs, the first client walks right for a while; the second watches.
    size_t watch_from = 0;
    int walk_steps = 0;
    auto send_walk = [&](bool right) {
        InputRecord input;
        input.move_right = right;
        first.send(kelnet_message(MSG_INPUT, pkt_encode_record(input)));
    };
    const std::regex ready("match server ready: map m_unnamed04, UDP port ([0-9]+)");
    auto step = [&](const std::string& output) {
        std::smatch m;
        if (!joined) {
            if (!std::regex_search(output, m, ready)) return false;
            const auto port = static_cast<uint16_t>(std::stoi(m[1]));
            joined = first.connect(port) && second.connect(port);
            if (!joined) return true;
        }
        for (kd_ENetClient* c : {&first, &second}) {
            const bool was_connected = c->connected;
            c->service();
            if (!was_connected && c->connected) c->send_version(2026, 0, 106);
        }
        if (watch_from == 0) {
            const std::vector<std::string> texts = status_texts(first);
            if (std::find(texts.begin(), texts.end(), "GAME IN PROGRESS...") == texts.end()) return false;
            watch_from = second.packets.size();
        }
        if (++walk_steps < 150) {
            send_walk(true);
            return false;
        }
        send_walk(false);
        return walk_steps > 170;
    };
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, {"XDG_DATA_HOME=" + dir.path()}, step,
        SIGTERM, 60000);

    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos);
    // The statistics report closes the log, the UDP snapshot pass timed in it.
    const size_t report = r.output.find("[SERVER]: statistics at shutdown:\n");
    ASSERT_NE(report, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("encode_world_state__UDP(): ", report), std::string::npos) << r.output.substr(report);
    const std::vector<std::string> texts = status_texts(first);
    const std::vector<std::string> expected = {"WAITING FOR MORE PLAYERS...", "GAME STARTING!", "GAME IN PROGRESS..."};
    ASSERT_GE(texts.size(), 3u) << r.output;
    EXPECT_TRUE(std::search(texts.begin(), texts.end(), expected.begin(), expected.end()) != texts.end())
        << texts.front() << " ... " << texts.back();
    EXPECT_GT(snapshots(first), 60u);
    EXPECT_GT(snapshots(second), 60u);

    uint16_t walker = 0;
    ASSERT_FALSE(first.packets.empty());
    ASSERT_EQ(first.packets[0][0], MSG_PEER_ID);
    first.packets[0].read_be(1, walker);
    // Spawn points lie at least 24 units from any obstacle, so a walk to the right gets that far.
    EXPECT_GT(farthest_right(second, watch_from, static_cast<int16_t>(walker)), 5.0f);
    pkt_registry_shutdown();
    kelnet_enet_deinitialize();
}
