// The dedicated server as a process against hostile clients: malformed bodies of every client
// message over both transports, floods, garbage datagrams and more clients than it has slots.
// After every act a fresh well-behaved client is still served, and SIGTERM ends the process
// cleanly with nothing reported by the sanitizers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "libgame/net/server/kelnet_server.h"
#include "tests/support/enet_client.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

struct ServerPorts {
    uint16_t udp = 0;
    uint16_t ws = 0;
};

struct HostileAct {
    std::string name;
    // What the server may print meanwhile: a report per connection, never one per packet.
    size_t output_max;
    std::function<void(const ServerPorts&)> run;
};

struct HostileRun {
    kd_ProcessResult process;
    size_t acts_run = 0;
    std::vector<size_t> output_growth;  // bytes the server wrote while each act ran
};

// Starts one server and runs the acts one after the other once it is ready; SIGTERM follows
// the last one. An act returns when the server has handled everything it sent.
HostileRun run_acts(const std::vector<HostileAct>& acts) {
    HostileRun run;
    kd_TempDir dir;
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_unnamed04"}})";

    const std::regex ready("match server ready: map m_unnamed04, UDP port ([0-9]+), WebSocket port ([0-9]+)");
    ServerPorts ports;
    size_t output_before = 0;
    auto step = [&](const std::string& output) {
        if (ports.udp == 0) {
            std::smatch m;
            if (!std::regex_search(output, m, ready)) return false;
            ports.udp = static_cast<uint16_t>(std::stoi(m[1]));
            ports.ws = static_cast<uint16_t>(std::stoi(m[2]));
        } else {
            run.output_growth.push_back(output.size() - output_before);
        }
        if (run.acts_run == acts.size()) return true;
        output_before = output.size();
        const HostileAct& act = acts[run.acts_run++];
        SCOPED_TRACE(act.name);
        act.run(ports);
        return false;
    };
    run.process = kd_run_process_driven({KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config},
                                        {"XDG_DATA_HOME=" + dir.path()}, step, SIGTERM, 120000);
    return run;
}

// Every act ran with the server's output within its bound, and the server ended cleanly.
void expect_clean_run(const HostileRun& run, const std::vector<HostileAct>& acts) {
    const std::string& output = run.process.output;
    EXPECT_EQ(run.acts_run, acts.size());
    for (size_t i = 0; i < run.output_growth.size() && i < acts.size(); ++i)
        EXPECT_LE(run.output_growth[i], acts[i].output_max) << acts[i].name;
    EXPECT_EQ(run.process.exit_status, 0) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
    EXPECT_NE(output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos);
    for (const char* sanitizer : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(output.find(sanitizer), std::string::npos) << sanitizer;
}

size_t count_of(const std::vector<PKTByteVector>& packets, uint8_t id) {
    return static_cast<size_t>(std::count_if(packets.begin(), packets.end(),
                                             [id](const PKTByteVector& p) { return !p.empty() && p[0] == id; }));
}

bool has_pong(const std::vector<PKTByteVector>& packets, int64_t marker) {
    for (const PKTByteVector& p : packets) {
        int64_t echoed = 0;
        if (!p.empty() && p[0] == MSG_PONG && p.read_be(1, echoed) && echoed == marker) return true;
    }
    return false;
}

PKTByteVector ping(int64_t marker) {
    PKTByteVector packet{MSG_PING};
    pkt_append_i64(packet, marker);
    return packet;
}

void leave(kd_ENetClient& client) {
    if (client.server && client.connected && !client.disconnected) KelNet_ENetHost::disconnect_now(client.server, 0);
    client.server = nullptr;
}

// Connects every client at once, four from each loopback address (within an address's share of
// the slots), and sends each its version when asked to.
void join_all(std::vector<kd_ENetClient>& clients, uint16_t port, bool send_version) {
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].connect(port, "127.0.0." + std::to_string(10 + i / 4)));
    ASSERT_TRUE(kd_pump_until(
        [&] { return std::all_of(clients.begin(), clients.end(), [](const kd_ENetClient& c) { return c.connected; }); },
        [&] {
            for (kd_ENetClient& c : clients) c.service();
        }));
    if (send_version)
        for (kd_ENetClient& c : clients) c.send_version(2026, 0, 106);
}

// Sends the packets on the reliable channel, then a ping: its echo means that the server has
// handled all of them. The client is still connected afterwards.
void send_and_settle(kd_ENetClient& client, const std::vector<PKTByteVector>& packets, int64_t marker) {
    for (const PKTByteVector& p : packets) {
        client.send(p);
        client.service();
    }
    client.send(ping(marker));
    EXPECT_TRUE(kd_pump_until([&] { return has_pong(client.packets, marker); }, [&] { client.service(); }, 15000));
    EXPECT_FALSE(client.disconnected);
}

// A well-behaved client joins, gets its id first and then snapshots, and leaves.
void expect_fresh_client_served(uint16_t port) {
    kd_ENetClient fresh;
    ASSERT_TRUE(fresh.connect(port));
    bool versioned = false;
    const bool served = kd_pump_until([&] { return count_of(fresh.packets, MSG_WORLD_STATE) >= 2; }, [&] {
        fresh.service();
        if (fresh.connected && !versioned) {
            fresh.send_version(2026, 0, 106);
            versioned = true;
        }
    });
    EXPECT_TRUE(served);
    EXPECT_FALSE(fresh.disconnected);
    ASSERT_FALSE(fresh.packets.empty());
    EXPECT_EQ(fresh.packets[0][0], MSG_PEER_ID);
    leave(fresh);
}

PKTByteVector random_bytes(std::mt19937& random, size_t count) {
    PKTByteVector bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    return bytes;
}

// A well-formed body of each client message.
PKTByteVector good_body(uint8_t id) {
    PKTByteVector body;
    switch (id) {
    case MSG_INPUT: {
        InputRecord input;
        input.move_right = true;
        input.aim_angle = 1.5f;
        input.weapon_slot = 2;
        return pkt_encode_record(input);
    }
    case MSG_CLOCK_REQUEST:
    case MSG_PING:
        pkt_append_i64(body, 0x0102030405060708);
        return body;
    case MSG_USER_ID:
        pkt_append_u32(body, 4242);
        return body;
    case MSG_VERSION:
        pkt_append_u16(body, 2026);
        pkt_append_u16(body, 0);
        pkt_append_u16(body, 106);
        return body;
    default:  // MSG_CONSOLE
        body.append(reinterpret_cast<const uint8_t*>("gg"), 2);
        return body;
    }
}

// Message `id` with every body shorter than the good one, then the good one with `extras`
// random bytes more, then a 60000-byte body.
std::vector<PKTByteVector> malformed_messages(uint8_t id, const std::vector<size_t>& extras, std::mt19937& random) {
    const PKTByteVector good = good_body(id);
    std::vector<PKTByteVector> bodies;
    for (size_t size = 0; size < good.size(); ++size) bodies.emplace_back(good.data(), size);
    for (size_t extra : extras) {
        PKTByteVector body = good;
        body.append(random_bytes(random, extra));
        bodies.push_back(body);
    }
    PKTByteVector huge = good;
    huge.append(random_bytes(random, 60000 - good.size()));
    bodies.push_back(huge);
    for (PKTByteVector& body : bodies) body.push_front(id);
    return bodies;
}

std::vector<size_t> one_to(size_t n) {
    std::vector<size_t> sizes;
    for (size_t i = 1; i <= n; ++i) sizes.push_back(i);
    return sizes;
}

// The clock replies (or pongs) owed: one for each message that carries the 8 bytes of a clock.
size_t expected_echoes(const std::vector<PKTByteVector>& messages) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [](const PKTByteVector& m) {
        return m.size() >= 9;
    }));
}

// Unknown ids with no body, a short one and a huge one, and an empty packet.
std::vector<PKTByteVector> unknown_messages(std::mt19937& random) {
    std::vector<PKTByteVector> messages{PKTByteVector()};
    for (uint8_t id : {0, 7, 69, 255}) {
        for (size_t size : {0, 8, 60000}) {
            PKTByteVector m = random_bytes(random, size);
            m.push_front(id);
            messages.push_back(m);
        }
    }
    return messages;
}

// The malformed messages of `id`, or the unknown ones for id 0.
std::vector<PKTByteVector> malformed_or_unknown(uint8_t id, std::mt19937& random) {
    return id == 0 ? unknown_messages(random) : malformed_messages(id, one_to(64), random);
}

// Clients that send malformed messages of `id` (or unknown ones for id 0) over UDP, before or
// after their version. A refused version closes the peer with data 69; everything else is
// dropped and the peer goes on being served.
void udp_malformed_act(uint16_t port, uint8_t id, bool versioned) {
    std::mt19937 random(id * 2 + versioned);
    if (id == MSG_VERSION) {
        const std::vector<PKTByteVector> messages = malformed_messages(id, {1, 2, 63, 64}, random);
        std::vector<kd_ENetClient> clients(messages.size());
        join_all(clients, port, versioned);
        for (size_t i = 0; i < clients.size(); ++i) clients[i].send(messages[i]);
        EXPECT_TRUE(kd_pump_until(
            [&] { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c.disconnected; }); },
            [&] {
                for (kd_ENetClient& c : clients) c.service();
            }));
        for (const kd_ENetClient& c : clients) EXPECT_EQ(c.disconnect_data, MSG_REJECT);
    } else {
        const std::vector<PKTByteVector> messages = malformed_or_unknown(id, random);
        std::vector<kd_ENetClient> clients(1);
        join_all(clients, port, versioned);
        kd_ENetClient& client = clients[0];
        send_and_settle(client, messages, 77);
        if (id == MSG_CLOCK_REQUEST) {
            EXPECT_EQ(count_of(client.packets, MSG_CLOCK_REPLY), expected_echoes(messages));
        }
        if (id == MSG_PING) {
            EXPECT_EQ(count_of(client.packets, MSG_PONG), expected_echoes(messages) + 1);
        }
        // Snapshots go on coming.
        const size_t seen = count_of(client.packets, MSG_WORLD_STATE);
        EXPECT_TRUE(kd_pump_until([&] { return count_of(client.packets, MSG_WORLD_STATE) > seen; },
                                  [&] { client.service(); }));
        leave(client);
    }
    expect_fresh_client_served(port);
}

// A WebSocket client that has received its opening messages.
void ws_join(kd_WSClient& client, uint16_t port) {
    client.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(kd_pump_until([&] { return kd_ws_packets(client.messages).size() >= 4; }, [&] { client.poll(); }));
}

bool ws_send_packet(kd_WSClient& client, const PKTByteVector& packet) {
    std::vector<uint8_t> frame;
    return kelnet_ws_frame(packet, frame) && client.send(frame);
}

// The same malformed messages in good 16-bit frames, one frame per WebSocket message.
void ws_malformed_act(const ServerPorts& ports, uint8_t id, bool versioned) {
    std::mt19937 random(100 + id * 2 + versioned);
    const PKTByteVector version = kelnet_message(MSG_VERSION, good_body(MSG_VERSION));
    if (id == MSG_VERSION) {
        // One client after the other: they all come from 127.0.0.1, which holds only its share
        // of the connections.
        for (const PKTByteVector& message : malformed_messages(id, {1, 64}, random)) {
            kd_WSClient client;
            ws_join(client, ports.ws);
            if (versioned) {
                ASSERT_TRUE(ws_send_packet(client, version));
            }
            ASSERT_TRUE(ws_send_packet(client, message));
            EXPECT_TRUE(kd_pump_until([&] { return client.closed(); }, [&] { client.poll(); }));
        }
    } else {
        const std::vector<PKTByteVector> messages = malformed_or_unknown(id, random);
        kd_WSClient client;
        ws_join(client, ports.ws);
        if (versioned) {
            ASSERT_TRUE(ws_send_packet(client, version));
        }
        for (const PKTByteVector& m : messages) {
            ASSERT_TRUE(ws_send_packet(client, m));
            client.poll();
        }
        ASSERT_TRUE(ws_send_packet(client, ping(78)));
        EXPECT_TRUE(kd_pump_until([&] { return has_pong(kd_ws_packets(client.messages), 78); }, [&] { client.poll(); },
                                  15000));
        EXPECT_FALSE(client.closed());
        const std::vector<PKTByteVector> packets = kd_ws_packets(client.messages);
        if (id == MSG_CLOCK_REQUEST) {
            EXPECT_EQ(count_of(packets, MSG_CLOCK_REPLY), expected_echoes(messages));
        }
        if (id == MSG_PING) {
            EXPECT_EQ(count_of(packets, MSG_PONG), expected_echoes(messages) + 1);
        }
    }
    expect_fresh_client_served(ports.udp);
}

}  // namespace

class ServerHostile : public kd_KelNetTest {};

TEST_F(ServerHostile, MalformedBodiesOfEveryMessageAreDroppedOverBothTransports) {
    std::vector<HostileAct> acts;
    for (uint8_t id : {MSG_INPUT, MSG_CLOCK_REQUEST, MSG_PING, MSG_USER_ID, MSG_VERSION, MSG_CONSOLE, uint8_t(0)}) {
        for (bool versioned : {false, true}) {
            const std::string what = (id == 0 ? std::string("unknown ids") : "message " + std::to_string(id)) +
                                     (versioned ? " after the version" : " before any version");
            // A refused version is printed once per connection; nothing else prints.
            const size_t output_max = id == MSG_VERSION ? 8192 : 2048;
            acts.push_back({"UDP, " + what, output_max,
                            [=](const ServerPorts& ports) { udp_malformed_act(ports.udp, id, versioned); }});
            acts.push_back({"WebSocket, " + what, output_max,
                            [=](const ServerPorts& ports) { ws_malformed_act(ports, id, versioned); }});
        }
    }
    expect_clean_run(run_acts(acts), acts);
}

namespace {

// One client sends as fast as it can: input, console lines (every other one empty), clock
// requests and pings. All clock requests are answered; the console relay keeps to its quota.
void flood_act(uint16_t port) {
    std::vector<kd_ENetClient> clients(1);
    join_all(clients, port, true);
    kd_ENetClient& flooder = clients[0];
    InputRecord input;
    for (int i = 0; i < 5000; ++i) {
        input.move_right = i % 2 == 0;
        input.aim_angle = static_cast<float>(i) * 0.01f;
        KelNet_ENetHost::send(flooder.server, kelnet_message(MSG_INPUT, pkt_encode_record(input)),
                              KelNet_UDPDelivery::unreliable);
        if (i % 64 == 0) flooder.service();
    }
    std::vector<PKTByteVector> requests;
    for (int i = 0; i < 2000; ++i) {
        PKTByteVector line{MSG_CONSOLE};
        if (i % 2 == 1) line.append(reinterpret_cast<const uint8_t*>("spam"), 4);
        requests.push_back(line);
    }
    for (int i = 0; i < 2000; ++i) {
        requests.push_back(PKTByteVector{MSG_CLOCK_REQUEST});
        pkt_append_i64(requests.back(), i);
        requests.push_back(ping(i));
    }
    for (const PKTByteVector& p : requests) {
        flooder.send(p);
        flooder.service();
    }
    // Echoes have a quota per window: the flood gets about one window's worth, not an answer each.
    const size_t clock_quota = KelNet_Server::CLOCK_REQUESTS_PER_WINDOW;
    const size_t ping_quota = KelNet_Server::PINGS_PER_WINDOW;
    EXPECT_TRUE(kd_pump_until([&] {
        return count_of(flooder.packets, MSG_CLOCK_REPLY) >= clock_quota && count_of(flooder.packets, MSG_PONG) >= ping_quota;
    }, [&] { flooder.service(); }, 15000));
    kd_pump_until([] { return false; }, [&] { flooder.service(); }, 500);
    EXPECT_FALSE(flooder.disconnected);
    EXPECT_LE(count_of(flooder.packets, MSG_CLOCK_REPLY), 2 * clock_quota);
    EXPECT_LE(count_of(flooder.packets, MSG_PONG), 2 * ping_quota);
    // Eight lines a second: the flood is over long before a sixth of it could be relayed.
    EXPECT_LT(count_of(flooder.packets, MSG_CONSOLE_RELAY), 1000u / 6);
    leave(flooder);
    expect_fresh_client_served(port);
}

void send_datagram(int fd, uint16_t port, const PKTByteVector& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              static_cast<ssize_t>(bytes.size()));
}

// Datagrams from a plain UDP socket: empty, random of every size class, and ones that start like
// the UDP library's protocol header (peer ids of live, free and absent peers, flag bits, every
// command number) followed by nonsense. A client connected meanwhile keeps its connection.
void garbage_act(uint16_t port) {
    std::vector<kd_ENetClient> bystanders(1);
    join_all(bystanders, port, true);
    kd_ENetClient& bystander = bystanders[0];
    ASSERT_TRUE(kd_pump_until([&] { return !bystander.packets.empty(); }, [&] { bystander.service(); }));
    uint16_t bystander_id = 0;
    bystander.packets[0].read_be(1, bystander_id);

    std::mt19937 random(7);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (size_t size : {0, 1, 2, 3, 4, 8, 1500}) send_datagram(fd, port, random_bytes(random, size));
    for (int i = 0; i < 200; ++i) send_datagram(fd, port, random_bytes(random, random() % 1501));
    for (uint16_t peer : {0x0000, 0x0001, 0x0FFF, 0x8000, 0x4000, 0x7FFF, 0xFFFF}) {
        for (uint8_t command = 0; command < 16; ++command) {
            for (uint8_t flags : {0x00, 0x80, 0x40}) {
                PKTByteVector datagram;
                pkt_append_u16(datagram, peer);
                pkt_append_u16(datagram, 0x1234);
                datagram.push_back(static_cast<uint8_t>(command | flags));
                datagram.append(random_bytes(random, random() % 64));
                send_datagram(fd, port, datagram);
            }
        }
    }
    close(fd);
    expect_fresh_client_served(port);
    bystander.service();
    EXPECT_FALSE(bystander.disconnected);
    ASSERT_FALSE(bystander.packets.empty());
    EXPECT_EQ(kd_peer_id_of(bystander.packets[0]), bystander_id);
    leave(bystander);
}

// One client more than the host has slots, from five addresses (each within its share of the
// slots): 32 are served, the last is not; once they have left a fresh client is served.
void too_many_clients_act(uint16_t port) {
    std::vector<kd_ENetClient> clients(33);
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i].connect(port, "127.0.0." + std::to_string(2 + i % 5)));
    auto pump = [&] {
        for (kd_ENetClient& c : clients) c.service();
    };
    auto served = [&] {
        return static_cast<size_t>(std::count_if(clients.begin(), clients.end(), [](const kd_ENetClient& c) {
            return count_of(c.packets, MSG_WORLD_STATE) >= 3;
        }));
    };
    ASSERT_TRUE(kd_pump_until([&] { return served() == 32; }, pump, 15000));
    // Each served client sees several more snapshots while the last one waits.
    std::vector<size_t> seen;
    for (const kd_ENetClient& c : clients) seen.push_back(count_of(c.packets, MSG_WORLD_STATE));
    ASSERT_TRUE(kd_pump_until([&] {
        for (size_t i = 0; i < clients.size(); ++i)
            if (seen[i] > 0 && count_of(clients[i].packets, MSG_WORLD_STATE) < seen[i] + 10) return false;
        return true;
    }, pump));
    const auto unserved = std::find_if(clients.begin(), clients.end(),
                                       [](const kd_ENetClient& c) { return c.packets.empty(); });
    ASSERT_NE(unserved, clients.end());
    EXPECT_EQ(served(), 32u);
    EXPECT_FALSE(unserved->connected);
    std::set<uint16_t> ids;
    for (const kd_ENetClient& c : clients)
        if (!c.packets.empty()) ids.insert(kd_peer_id_of(c.packets[0]));
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(ids.count(0), 0u);

    for (kd_ENetClient& c : clients) leave(c);
    unserved->host.destroy();
    expect_fresh_client_served(port);
}

// Many connections from one address that never send a version: the address gets its share of
// the slots (8 by default) and no more, and everyone else is still served.
void one_address_act(uint16_t port) {
    std::vector<kd_ENetClient> crowd(12);
    for (kd_ENetClient& c : crowd) ASSERT_TRUE(c.connect(port, "127.0.0.9"));
    auto connected = [&] {
        return std::count_if(crowd.begin(), crowd.end(), [](const kd_ENetClient& c) { return c.connected; });
    };
    auto pump = [&] {
        for (kd_ENetClient& c : crowd) c.service();
    };
    EXPECT_TRUE(kd_pump_until([&] { return connected() == 8; }, pump));
    kd_pump_until([] { return false; }, pump, 300);
    EXPECT_EQ(connected(), 8);
    expect_fresh_client_served(port);
    for (kd_ENetClient& c : crowd) leave(c);
}

// The same over WebSocket: of twelve connections from one address that never upgrade, the
// server keeps the address's share open and closes the rest at once.
void one_address_ws_act(const ServerPorts& ports) {
    std::vector<kd_RawSocket> crowd(12);
    for (kd_RawSocket& c : crowd) ASSERT_TRUE(c.connect(ports.ws, "127.0.0.9"));
    std::vector<bool> open(crowd.size(), true);
    auto still_open = [&] {
        std::string ignored;
        for (size_t i = 0; i < crowd.size(); ++i)
            if (open[i]) open[i] = crowd[i].read_some(ignored);
        return static_cast<size_t>(std::count(open.begin(), open.end(), true));
    };
    EXPECT_TRUE(kd_pump_until([&] { return still_open() == 8; }, [] {}));
    kd_pump_until([] { return false; }, [] {}, 300);
    EXPECT_EQ(still_open(), 8u);
    expect_fresh_client_served(ports.udp);
}

// On the WebSocket side: a KelNet frame of the largest size fed one byte per message while
// another client talks undisturbed; and bytes that are not HTTP at all.
void ws_framing_act(const ServerPorts& ports) {
    kd_WSClient teaser, talker;
    ws_join(teaser, ports.ws);
    ws_join(talker, ports.ws);
    ASSERT_TRUE(teaser.send({0xFF, 0xFF}));
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(teaser.send({MSG_PING}));
        if (i % 16 == 0) teaser.poll();
    }
    ASSERT_TRUE(ws_send_packet(talker, ping(79)));
    EXPECT_TRUE(kd_pump_until([&] { return has_pong(kd_ws_packets(talker.messages), 79); }, [&] {
        teaser.poll();
        talker.poll();
    }, 15000));
    // The rest of the frame completes a ping whose echo is the first 8 of its bytes.
    ASSERT_TRUE(teaser.send(std::vector<uint8_t>(0xFFFF - 2000, MSG_PING)));
    EXPECT_TRUE(kd_pump_until([&] { return has_pong(kd_ws_packets(teaser.messages), 0x0303030303030303); },
                              [&] { teaser.poll(); }, 15000));
    EXPECT_FALSE(teaser.closed());

    kd_RawSocket raw;
    ASSERT_TRUE(raw.connect(ports.ws));
    ASSERT_TRUE(raw.send(std::string("\x16\x03\x01\x00\xff\x01" "garbage\r\n\r\n", 17)));
    std::string ignored;
    EXPECT_TRUE(kd_pump_until([&] { return !raw.read_some(ignored); }, [] {}));
    expect_fresh_client_served(ports.udp);
}

}  // namespace

TEST_F(ServerHostile, FloodsGarbageAndMoreClientsThanSlotsLeaveOthersServed) {
    const std::vector<HostileAct> acts = {
        {"a flood of input, console lines and clock requests", 4096, [](const ServerPorts& p) { flood_act(p.udp); }},
        {"garbage datagrams", 2048, [](const ServerPorts& p) { garbage_act(p.udp); }},
        // Each client's connection and departure are printed.
        {"33 clients at once", 16384, [](const ServerPorts& p) { too_many_clients_act(p.udp); }},
        {"one address opening many connections", 4096, [](const ServerPorts& p) { one_address_act(p.udp); }},
        {"one address opening many WebSocket connections", 4096, [](const ServerPorts& p) { one_address_ws_act(p); }},
        {"hostile WebSocket framing", 4096, [](const ServerPorts& p) { ws_framing_act(p); }},
    };
    expect_clean_run(run_acts(acts), acts);
}
