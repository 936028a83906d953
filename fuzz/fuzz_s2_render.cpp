// Fuzz target for the client's world renderer: the input is a run of server messages, each a
// message id byte, a 16-bit big-endian length and that many bytes of record envelope, decoded
// as the network client does and handed to one renderer through the dispatcher; a frame (with
// a fixed step) runs after every message. Id 0 sets the clock from the next eight bytes instead.
#include <cstdint>
#include <cstring>
#include <memory>

#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_net_dispatch.h"
#include "libgame/client/s2_render.h"
#include "libgame/net/kelnet_msg.h"

namespace {

void quiet(const kv_str&, uint64_t) {}

struct Scene {
    kgl_VideoDriver_Null driver;
    kv_OSI_Linux osi;
    KelNet_ClientClock clock;
    Scene() {
        kv_set_print_hook(quiet);
        kv_OSI::set_instance(&osi);
        kv_wmgr_set_video_driver(&driver);
        pkt_registry_init();
        kv_vfs_build_cfg_assets("cfg");
        kv_set_frame_delta(FIXED_STEP);
    }
};

template <class R>
bool decode(const uint8_t* data, size_t size, R& record) {
    return pkt_decode_record(data, size, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scene scene;
    wtree_init();
    scene.clock = {};
    {
        Sim_WorldRenderer renderer({50, (size & 1) != 0}, scene.clock);
        Client_NetDispatch dispatch(renderer, {}, [](uint32_t, const kv_str&) {});
        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t id = data[at];
            const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
            const uint8_t* body = data + at + 3;
            at += 3 + length;
            switch (id) {
            case 0: {
                int64_t clock = 0;
                std::memcpy(&clock, body, std::min(length, sizeof clock));
                scene.clock.server_clock_estimate = clock;
                break;
            }
            case MSG_PEER_ID:
                if (length >= 2) dispatch.on_peer_id(static_cast<uint16_t>(body[0] << 8 | body[1]));
                break;
            case MSG_EFFECT: {
                EffectRecord r;
                if (decode(body, length, r)) dispatch.on_effect(r);
                break;
            }
            case MSG_WORLD_STATE: {
                WorldStateRecord r;
                if (decode(body, length, r)) dispatch.on_world_state(std::move(r));
                break;
            }
            case MSG_WEAPON_ASSET_MAP: {
                WeaponAssetMapRecord r;
                if (decode(body, length, r)) dispatch.on_weapon_asset_map(r);
                break;
            }
            case MSG_SUB_SERIAL_STATE: {
                SubSerialStateRecord r;
                if (decode(body, length, r)) dispatch.on_sub_serial_state(r);
                break;
            }
            case MSG_PROXIMITY_CUES: {
                ProximityCueList r;
                if (decode(body, length, r)) dispatch.on_proximity_cues(r);
                break;
            }
            default: break;
            }
            wtree_fixed_step(FIXED_STEP);
            renderer.frame_update(FIXED_STEP);
            wtree_frame_update();
        }
    }
    wtree_teardown();
    return 0;
}
