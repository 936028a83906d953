// The match server's start as a process: it says ready only once both transports listen on
// its port, stops with an error naming the port when it cannot, hands the first peer ids to its
// computer players, and serves the web client's page when asked to.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"
#include "tests/support/enet_client.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

const char* READY = "[SERVER]: match server ready";
constexpr int LISTEN_FAILED_STATUS = 2;

// A socket on `port`, closed with the object. A TCP one listens.
class HeldPort {
public:
    HeldPort(int type, uint16_t port, uint32_t address = INADDR_LOOPBACK) : _fd(socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        _bound = _fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                 (type != SOCK_STREAM || ::listen(_fd, 1) == 0);
        socklen_t size = sizeof(a);
        if (_bound && getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) _port = ntohs(a.sin_port);
    }
    ~HeldPort() {
        if (_fd >= 0) close(_fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool bound() const { return _bound; }
    uint16_t port() const { return _port; }

private:
    int _fd;
    bool _bound = false;
    uint16_t _port = 0;
};

// A port number that both TCP and UDP can take on every interface right now.
uint16_t free_port_for_both() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        HeldPort tcp(SOCK_STREAM, 0, INADDR_ANY);
        if (!tcp.bound()) continue;
        HeldPort udp(SOCK_DGRAM, tcp.port(), INADDR_ANY);
        if (udp.bound()) return tcp.port();
    }
    return 0;
}

std::string write_config(const kd_TempDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/launch.xcf";
    std::ofstream(path) << text;
    return path;
}

std::string port_config(uint16_t port) { return R"({"hostSettings": {"port": )" + std::to_string(port) + "}}"; }

std::vector<std::string> server_argv(const std::string& config) {
    return {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config};
}

std::vector<std::string> env_for(const kd_TempDir& dir) { return {"XDG_DATA_HOME=" + dir.path()}; }

std::string listen_error(uint16_t port, const std::string& transports) {
    return "[SERVER]: ERROR: cannot listen on port " + std::to_string(port) + " (" + transports + ")";
}

class ServerStart : public kd_KelNetTest {};

}  // namespace

TEST_F(ServerStart, ASecondServerOnTheSamePortStopsAndTheFirstKeepsServing) {
    const uint16_t port = free_port_for_both();
    ASSERT_NE(port, 0);
    kd_TempDir first_dir, second_dir;
    const std::string config = write_config(first_dir, port_config(port));

    kd_ProcessResult second;
    bool second_ran = false;
    kd_ENetClient udp_client;
    kd_WSClient ws_client;
    auto step = [&](const std::string& output) {
        if (output.find(READY) == std::string::npos) return false;
        if (!second_ran) {
            second_ran = true;
            second = kd_run_process(server_argv(write_config(second_dir, port_config(port))), env_for(second_dir), -1,
                                    0, 60000);
            // Both transports of the first server are still there for new players.
            if (!udp_client.connect(port)) return true;
            ws_client.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
        }
        udp_client.service();
        ws_client.poll();
        return !udp_client.packets.empty() && !kd_ws_packets(ws_client.messages).empty();
    };
    const kd_ProcessResult first = kd_run_process_driven(server_argv(config), env_for(first_dir), step, SIGTERM, 90000);

    ASSERT_TRUE(second_ran) << first.output;
    EXPECT_EQ(second.exit_status, LISTEN_FAILED_STATUS) << second.output;
    EXPECT_NE(second.output.find(listen_error(port, "UDP and TCP")), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find(READY), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("(exit code 0)"), std::string::npos) << second.output;

    EXPECT_EQ(first.exit_status, 0) << first.output;
    const std::string ready_line = "ready: map m_unnamed04, UDP port " + std::to_string(port) + ", WebSocket port " +
                                   std::to_string(port) + "\n";
    EXPECT_NE(first.output.find(ready_line), std::string::npos) << first.output;
    ASSERT_FALSE(udp_client.packets.empty());
    EXPECT_EQ(udp_client.packets[0][0], MSG_PEER_ID);
    const std::vector<PKTByteVector> ws_packets = kd_ws_packets(ws_client.messages);
    ASSERT_FALSE(ws_packets.empty());
    EXPECT_EQ(ws_packets[0][0], MSG_PEER_ID);
}

// Players of either transport are sent to the one announced port, so a server that could hold
// only one of them stops instead of serving half of its players.
TEST_F(ServerStart, APortHeldForOneTransportStopsTheServer) {
    struct Case {
        int socket_type;
        const char* transports;
    };
    for (const Case& c : {Case{SOCK_DGRAM, "UDP"}, Case{SOCK_STREAM, "TCP (WebSocket)"}}) {
        const uint16_t port = free_port_for_both();
        ASSERT_NE(port, 0);
        const HeldPort held(c.socket_type, port);
        ASSERT_TRUE(held.bound());
        kd_TempDir dir;
        const kd_ProcessResult r =
            kd_run_process(server_argv(write_config(dir, port_config(port))), env_for(dir), -1, 0, 60000);
        EXPECT_EQ(r.exit_status, LISTEN_FAILED_STATUS) << r.output;
        EXPECT_NE(r.output.find(listen_error(port, c.transports)), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(READY), std::string::npos) << r.output;
    }
}

// With port 0 the system picks the number, and both transports take the same one: a browser
// that joins on the port the server prints and announces (its UDP port) is served.
TEST_F(ServerStart, WithPortZeroAWebSocketClientJoinsOnTheAnnouncedPort) {
    kd_TempDir dir;
    const std::string config = write_config(dir, port_config(0));
    const std::regex ready("match server ready: map m_unnamed04, UDP port ([0-9]+), WebSocket port ([0-9]+)");
    std::string udp_port, websocket_port;
    kd_WSClient ws_client;
    auto step = [&](const std::string& output) {
        if (udp_port.empty()) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            udp_port = m[1];
            websocket_port = m[2];
            ws_client.connect("ws://127.0.0.1:" + udp_port + "/");
        }
        ws_client.poll();
        return ws_client.closed() || !kd_ws_packets(ws_client.messages).empty();
    };
    const kd_ProcessResult r = kd_run_process_driven(server_argv(config), env_for(dir), step, SIGTERM, 90000);

    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_FALSE(udp_port.empty()) << r.output;
    EXPECT_NE(udp_port, "0");
    EXPECT_EQ(websocket_port, udp_port);
    const std::vector<PKTByteVector> packets = kd_ws_packets(ws_client.messages);
    ASSERT_FALSE(packets.empty()) << r.output;
    EXPECT_EQ(packets[0][0], MSG_PEER_ID);
}

TEST_F(ServerStart, ComputerPlayersTakeTheFirstPeerIds) {
    constexpr int16_t COMPUTER_PLAYERS = 3;
    kd_TempDir dir;
    const std::string config =
        write_config(dir, R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_unnamed04", "computerPlayers": 3}})");
    const std::regex ready("match server ready: map m_unnamed04, UDP port ([0-9]+)");
    kd_ENetClient client;
    bool joined = false, version_sent = false;
    const std::set<int16_t> computer_ids = {1, 2, 3};
    std::set<int16_t> characters;  // every character id the client's snapshots named
    size_t read = 0;
    auto step = [&](const std::string& output) {
        if (!joined) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            joined = true;
            if (!client.connect(static_cast<uint16_t>(std::stoi(m[1])))) return true;
        }
        client.service();
        if (client.connected && !version_sent) {
            client.send(kelnet_version_message());
            version_sent = true;
        }
        for (; read < client.packets.size(); ++read) {
            const PKTByteVector& packet = client.packets[read];
            WorldStateRecord state;
            if (!packet.empty() && packet[0] == MSG_WORLD_STATE &&
                pkt_decode_record(packet.data() + 1, packet.size() - 1, state))
                for (const CharacterRecord& c : state.characters) characters.insert(c.sim_id);
        }
        // The computer players' characters may lie dead between rounds; a few seconds show them all.
        return std::includes(characters.begin(), characters.end(), computer_ids.begin(), computer_ids.end()) ||
               read > 3000;
    };
    const kd_ProcessResult r = kd_run_process_driven(server_argv(config), env_for(dir), step, SIGTERM, 90000);

    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_FALSE(client.packets.empty()) << r.output;
    EXPECT_EQ(kd_peer_id_of(client.packets[0]), COMPUTER_PLAYERS + 1);
    // The computer players' characters carry their peer ids, 1 to N; the client's own, if a new
    // round gave it one already, carries N + 1.
    ASSERT_TRUE(std::includes(characters.begin(), characters.end(), computer_ids.begin(), computer_ids.end()))
        << r.output.substr(0, 4000);
    EXPECT_LE(*characters.rbegin(), COMPUTER_PLAYERS + 1);
}

// Asked for the web client, the server hands its page to a browser on the players' port, from
// the folder the launch configuration names; by default it looks beside its executable, and
// without a page there it says so and serves nothing.
TEST_F(ServerStart, TheWebClientIsServedOnThePlayersPortWhenAskedFor) {
    kd_TempDir dir;
    const std::string web = dir.path() + "/web";
    std::filesystem::create_directory(web);
    std::ofstream(web + "/index.html") << "<!doctype html><title>Keldrift</title>";
    struct Case {
        std::string settings;
        std::string printed;
        bool page;
    };
    const std::string beside_executable = std::filesystem::path(KD_KELDRIFT_BIN).parent_path().string() + "/web";
    const Case cases[] = {
        {R"("webClient": true, "webClientFolder": ")" + web + "\"",
         "web client: 1 of 4 files served from \"" + web + "\"", true},
        {R"("webClient": true)", "web client: no page in \"" + beside_executable + "\"", false},
    };
    for (const Case& c : cases) {
        const uint16_t port = free_port_for_both();
        ASSERT_NE(port, 0);
        const std::string config =
            write_config(dir, R"({"hostSettings": {"port": )" + std::to_string(port) + ", " + c.settings + "}}");
        std::string answer;
        bool asked = false;
        kd_RawSocket browser;
        auto step = [&](const std::string& output) {
            if (output.find(READY) == std::string::npos) return false;
            if (!asked) {
                asked = true;
                if (!browser.connect(port) || !browser.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return true;
            }
            return !browser.read_some(answer);
        };
        const kd_ProcessResult server = kd_run_process_driven(server_argv(config), env_for(dir), step, SIGTERM, 90000);
        EXPECT_EQ(server.exit_status, 0) << server.output;
        EXPECT_NE(server.output.find(c.printed), std::string::npos) << server.output;
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0) == 0, c.page) << answer;
        EXPECT_EQ(answer.ends_with("<title>Keldrift</title>"), c.page) << answer;
    }
}
