// The network server's side of the transport benchmarks: it hands out peer ids, answers
// MSG_PING with MSG_PONG and ignores everything else, and frees the peers it registered.
#pragma once

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_server_link.h"

struct kd_EchoServer : KelNet_ServerLink {
    uint16_t counter = 1;
    uint16_t next_peer_id() override { return counter++; }
    PKTByteVector _proc_incoming_data(KelPeer*, PKTByteVector& packet) override {
        if (packet.pop_front() != MSG_PING) return {};
        return kelnet_message(MSG_PONG, packet);
    }
    MapIdRecord map_id() override { return {"m_unnamed04"}; }
    WeaponAssetMapRecord weapon_asset_map() override { return {}; }
    SubSerialStateRecord full_sub_serial_state() override { return {}; }
    ~kd_EchoServer() override {
        for (uint16_t id = 1; id < counter; ++id)
            if (get_peer(id)) delete_peer(id);
    }
};
