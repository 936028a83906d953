// Small readers of received KelNet packets and the fixture that sets KelNet up, shared by the
// transport and server tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "libgame/net/kelnet_enet.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/kelnet_pkt.h"
#include "libgame/net/kelnet_ws_frame.h"
#include "tests/support/test_env.h"

// The message id of every packet, in order (0 for an empty one).
inline std::vector<uint8_t> kd_message_ids(const std::vector<PKTByteVector>& packets) {
    std::vector<uint8_t> ids;
    for (const PKTByteVector& p : packets) ids.push_back(p.empty() ? 0 : p[0]);
    return ids;
}

// The id carried by a MSG_PEER_ID message.
inline uint16_t kd_peer_id_of(const PKTByteVector& message) {
    uint16_t id = 0;
    EXPECT_EQ(message.size(), 3u);
    message.read_be(1, id);
    return id;
}

// The packets in a WebSocket client's received messages, reassembled the way a game client does.
inline std::vector<PKTByteVector> kd_ws_packets(const std::vector<std::vector<uint8_t>>& messages) {
    KelNet_WSReassembly buffer;
    std::vector<PKTByteVector> packets;
    for (const auto& message : messages) {
        buffer.append(message.data(), message.size());
        PKTByteVector packet;
        size_t needed = 0;
        while (buffer.take(packet, needed) == KelNet_WSTake::packet) packets.push_back(packet);
    }
    return packets;
}

// The peer table lives as long as the process, and a transport host leaves its peers' records in
// it when it is destroyed, as in the program. A test deletes what is left so that the next test
// (or the next repetition) finds the table empty; records with a character are the test's own
// to clean up first.
inline void kd_clear_peer_table() {
    kd_StdoutCapture quiet;
    quiet.start();
    for (uint32_t id = 0; id <= 0xFFFF; ++id)
        if (get_peer(static_cast<uint16_t>(id))) delete_peer(static_cast<uint16_t>(id));
    quiet.stop();
}

// ENet and the record registry for one test, started and stopped as game init and shutdown do.
class kd_KelNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kelnet_enet_initialize());
        pkt_registry_init();
    }
    void TearDown() override {
        kd_clear_peer_table();
        pkt_registry_shutdown();
        kelnet_enet_deinitialize();
    }
};
