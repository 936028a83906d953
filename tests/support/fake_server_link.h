// Stands in for the network server behind a transport host in the transport tests: peer ids
// from a counter (or one fixed id), the version check of the server's packet handler, and
// every packet it was handed. Other messages go to on_message, which ignores them unless a
// test gives them a meaning.
#pragma once

#include <utility>
#include <vector>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_server.h"
#include "libgame/net/server/kelnet_server_link.h"

struct kd_FakeServerLink : KelNet_ServerLink {
    uint16_t counter = 1;
    bool fixed_id = false;
    std::vector<std::pair<uint16_t, PKTByteVector>> received;

    uint16_t next_peer_id() override { return fixed_id ? counter : counter++; }
    PKTByteVector _proc_incoming_data(KelPeer* peer, PKTByteVector& packet) override {
        received.emplace_back(peer->peer_id, packet);
        const uint8_t id = packet.pop_front();
        if (id != MSG_VERSION) return on_message(id, packet);
        uint16_t major = 0, patch = 0;
        if (packet.size() != 6 || !packet.read_be(0, major) || !packet.read_be(4, patch)) return {MSG_REJECT};
        if (major > KelNet_Server::MIN_ACCEPTED_MAJOR && patch > KelNet_Server::MIN_ACCEPTED_PATCH) return {};
        return {MSG_REJECT};
    }
    virtual PKTByteVector on_message(uint8_t, PKTByteVector&) { return {}; }

    MapIdRecord map_id() override { return {"m_unnamed04"}; }
    WeaponAssetMapRecord weapon_asset_map() override { return {{1, 2}, {"w_rifle", "w_smg"}}; }
    SubSerialStateRecord full_sub_serial_state() override {
        return {{1}, {{2}}, {1, 2}, {{1, {10, 20}, false, false}, {2, {}, true, false}}};
    }
};
