// Fuzz target for the match server's packet handler: the input is a run of packets from one
// client, each a 16-bit big-endian length followed by that many bytes, handed in order to
// KelNet_Server::_proc_incoming_data as both transports do. A run can pass the version gate
// and go on to input, user id and console lines; the client has a character in a world.
#include <algorithm>
#include <cstdint>

#include "kavel/gmps/physim_chipmunk.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"
#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_server.h"
#include "libgame/sim2/s2_space.h"

namespace {

constexpr uint16_t CLIENT_PEER_ID = 1;

// Every message goes to this hook; the fuzzer's own output stays readable and fast.
void discard_message(const kv_str&, uint64_t) {}

KelNet_Server* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kv_set_print_hook(discard_message);
    pkt_registry_init();
    static GMPS_Physim_Chipmunk physics;
    gmps_set_physim_api(&physics);
    physics.space_create();
    wtree_init();
    Sim_WorldSpace::initialize({});
    // Without transports nothing is sent anywhere; the handler's replies are its result.
    g_server = new KelNet_Server();
    wtree_get_root()->add_child(g_server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh client record and character for every run, so that runs do not depend on each other.
    KelPeer* peer = create_peer(CLIENT_PEER_ID, 0, 0);
    peer->vcc_instantiate();
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at] << 8 | data[at + 1]), size - at - 2);
        PKTByteVector packet(data + at + 2, length);
        at += 2 + length;
        g_server->_proc_incoming_data(peer, packet);
    }
    peer->destroy_vcc();
    delete_peer(CLIENT_PEER_ID);
    take_broadcast_effects();
    take_targeted_effects();
    return 0;
}
