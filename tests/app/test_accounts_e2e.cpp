// The account service, a match server registered with it and two players, all real processes
// and sockets: the server's key test and token, the server in the players' list while its
// short-lived tokens are renewed again and again, the players' lookups and a whole game whose
// results reach both players with their names and totals.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "kavel/kv_xcfg.h"
#include "kavel/netio/kv_netio.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "tests/support/child_process.h"
#include "tests/support/enet_client.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;

// One request to the service, answered or not (status 0).
std::pair<int, std::string> call(const std::string& url, const std::string& method, const std::string& body,
                                 const std::string& token = {}) {
    kv_NetManager manager;
    kv_NetHeaders headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    std::pair<int, std::string> answer{0, {}};
    bool closed = false;
    manager.http_request(url, method, headers, body, [&](const kv_NetEvent& e) {
        if (e.type == kv_NetEventType::http_response) answer = {e.status, std::string(reinterpret_cast<const char*>(e.data), e.size)};
        if (e.type == kv_NetEventType::close) closed = true;
    });
    kd_pump_until([&] { return closed; }, [&] { manager.poll(); }, 10000);
    return answer;
}

std::string string_member(const std::string& json, const char* name) {
    kv_JsonDocument d;
    if (!kv_json_parse(json.data(), json.size(), d) || !d.IsObject() || !d.HasMember(name) || !d[name].IsString())
        return {};
    return d[name].GetString();
}

int int_member(const std::string& json, const char* name) {
    kv_JsonDocument d;
    if (!kv_json_parse(json.data(), json.size(), d) || !d.IsObject() || !d.HasMember(name) || !d[name].IsInt())
        return 0;
    return d[name].GetInt();
}

// Registers a player and returns (access token, user id).
std::pair<std::string, int> player(const std::string& base, const std::string& name) {
    const std::string body = "{\"username\":\"" + name + "\",\"password\":\"secret-" + name + "\"}";
    const std::string token = string_member(call(base + "/user-register", "POST", body).second, "token");
    const std::string access =
        string_member(call(base + "/user-authenticate", "POST", "{\"token\":\"" + token + "\"}").second, "access_token");
    return {access, int_member(call(base + "/user-test", "GET", "", access).second, "user_id")};
}

std::vector<std::string> results_texts(const kd_ENetClient& client) {
    std::vector<std::string> out;
    for (const PKTByteVector& packet : client.packets) {
        if (packet.empty() || packet[0] != MSG_EFFECT) continue;
        EffectRecord effect;
        TextRecord text;
        if (pkt_decode_record(packet.data() + 1, packet.size() - 1, effect) &&
            pkt_effect_kind(effect) == EFFECT_RESULTS && pkt_read_effect(effect.payload, text) && !text.text.empty())
            out.push_back(text.text);
    }
    return out;
}

class AccountsE2E : public kd_KelNetTest {};

}  // namespace

TEST_F(AccountsE2E, ARegisteredServerIsListedLooksUpItsPlayersAndPostsAWholeGamesResults) {
    kd_TempDir dir;
    const std::string db = dir.path() + "/accounts.db";
    // Access tokens of 5 s run out between two keep-alives; a server that stops renewing them
    // drops off the list 20 s after its last keep-alive that was accepted.
    kd_Child service({KD_ACCOUNTS_BIN, "--db", db, "--listen", "http://127.0.0.1:0", "--access-token-seconds", "5",
                      "--server-timeout", "20"},
                     {}, dir.path() + "/service.log");
    const auto listening = service.wait_for(std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)"), 30s);
    ASSERT_TRUE(listening) << service.output();
    const std::string base = (*listening)[1];

    // The operator's steps: the server's key, made by the key test script, registered with the service.
    const std::string data = dir.path() + "/data";
    const std::string key_dir = data + "/KavelGame/.server_rsa";
    const std::string script = std::string(KD_SOURCE_DIR) + "/server_keytest.py";
    const kd_ProcessResult key =
        kd_run_process({"/usr/bin/python3", script, "--public-key"}, {"KELDRIFT_KEY_DIR=" + key_dir}, -1, 0, 30000);
    ASSERT_EQ(key.exit_status, 0) << key.output;
    const std::string public_key = key.output.substr(0, key.output.find_first_of("\r\n"));
    const kd_ProcessResult registered = kd_run_process(
        {KD_ACCOUNTS_BIN, "--db", db, "register-server", "--id", "1", "--name", "Test yard", "--host", "127.0.0.1",
         "--public-key", public_key},
        {}, -1, 0, 30000);
    ASSERT_EQ(registered.exit_status, 0) << registered.output;

    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"serverInfo": {"server_id": 1}, "hostSettings": {"port": 0, "accountServiceUrl": ")"
                          << base << R"(", "keytestScript": ")" << script
                          << R"("}, "gameSettings": {"map_VFS": "m_duel01", "roundTimeLimit": 10}})";
    kd_Child server({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
                    {"XDG_DATA_HOME=" + data, "ASAN_OPTIONS=detect_leaks=0"}, dir.path() + "/server.log");
    const auto ready = server.wait_for(std::regex("UDP port ([0-9]+)"), 60s);
    ASSERT_TRUE(ready) << server.output();
    const auto udp_port = static_cast<uint16_t>(std::stoi((*ready)[1]));
    ASSERT_TRUE(server.wait_for(std::regex("Received API token for: 1\n"), 30s)) << server.output();

    // Players join after the server renewed its short-lived tokens twice.
    ASSERT_TRUE(kd_pump_until([&] { return kd_count_of(server.output(), "keep-alive: 401\n") >= 2; },
                              [] { std::this_thread::sleep_for(100ms); }, 60000))
        << server.output();

    const auto [alice_token, alice] = player(base, "alice");
    const auto [bob_token, bob] = player(base, "bob");
    ASSERT_GT(alice, 0);
    ASSERT_GT(bob, 0);
    // The server is listed with the port it chose once its first keep-alive came.
    std::string listed;
    kd_pump_until([&] {
        listed = call(base + "/user-server-list", "GET", "", alice_token).second;
        return listed.find("\"port\":" + std::to_string(udp_port)) != std::string::npos;
    }, [] {}, 20000);
    EXPECT_NE(listed.find("\"name\":\"Test yard\""), std::string::npos) << listed;

    kd_ENetClient clients[2];
    const std::pair<std::string, int> players[2] = {{alice_token, alice}, {bob_token, bob}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(base + "/user-set-server-accept", "POST", "{\"server_id\":1}", players[i].first).first, 200);
        ASSERT_TRUE(clients[i].connect(udp_port));
    }
    ASSERT_TRUE(kd_pump_until([&] { return clients[0].connected && clients[1].connected; }, [&] {
        for (auto& c : clients) c.service();
    }));
    for (int i = 0; i < 2; ++i) {
        clients[i].send(kelnet_version_message());
        const auto id = static_cast<uint32_t>(players[i].second);
        clients[i].send(PKTByteVector{MSG_USER_ID, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                                      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)});
    }
    // Three rounds that run out of time, with the pauses between them.
    ASSERT_TRUE(kd_pump_until([&] { return !results_texts(clients[0]).empty() && !results_texts(clients[1]).empty(); },
                              [&] {
                                  for (auto& c : clients) c.service();
                              },
                              90000))
        << server.output();
    for (const kd_ENetClient& c : clients) {
        const std::string results = results_texts(c).back();
        EXPECT_NE(results.find("\"username\":\"alice\""), std::string::npos) << results;
        EXPECT_NE(results.find("\"username\":\"bob\""), std::string::npos) << results;
        // Both were looked up for their own connections, after the tokens they were looked up with ran out.
        for (int id : {alice, bob})
            EXPECT_NE(results.find("\"user_id\":" + std::to_string(id) + ","), std::string::npos) << results;
    }
    // Still listed after the whole game, a minute and more into the server's life.
    const std::string login =
        string_member(call(base + "/user-login", "POST", "{\"username\":\"alice\",\"password\":\"secret-alice\"}").second, "token");
    const std::string access =
        string_member(call(base + "/user-authenticate", "POST", "{\"token\":\"" + login + "\"}").second, "access_token");
    listed = call(base + "/user-server-list", "GET", "", access).second;
    EXPECT_NE(listed.find("\"port\":" + std::to_string(udp_port)), std::string::npos) << listed;
    const std::string server_log = server.output();
    EXPECT_NE(server_log.find("Got user info cache: " + std::to_string(alice) + " (username: alice)"),
              std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(service.stop(), 0);
    // Passwords and tokens appear in no log.
    for (const std::string& log : {server_log, service.output()}) {
        EXPECT_EQ(log.find("secret-alice"), std::string::npos);
        EXPECT_EQ(log.find(alice_token), std::string::npos);
    }
}
