// Fuzz target for the network client's packet handler: arbitrary packets from a server, handed
// on to a sink that does nothing. Every check between the wire and the sink runs.
#include <cstdint>

#include "libgame/net/client/kelnet_client.h"

namespace {

struct NullSink : KelNet_ClientSink {
    void on_peer_id(uint16_t) override {}
    void on_effect(const EffectRecord&) override {}
    void on_world_state(WorldStateRecord&&) override {}
    void on_weapon_asset_map(const WeaponAssetMapRecord&) override {}
    void on_sub_serial_state(const SubSerialStateRecord&) override {}
    void on_load_map(const kv_str&) override {}
    void on_proximity_cues(const ProximityCueList&) override {}
    void on_console_relay(uint32_t, const kv_str&) override {}
};

NullSink g_sink;
KelNet_Client* g_client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pkt_registry_init();
    g_client = new KelNet_Client(g_sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PKTByteVector packet(data, size);
    g_client->handle_packet(packet);
    return 0;
}
