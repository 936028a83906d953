// Fuzz target for the client's world renderer: the input is read as a run of server messages
// whose records are built field by field from the bytes (the record decoders have their own
// targets), handed to one renderer through the dispatcher, with a fixed step and a frame after
// each message. Ids stay in small ranges so that messages meet the same characters and weapons.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/client/client_net_dispatch.h"
#include "libgame/client/s2_render.h"

namespace {

// Print hook that drops every message.
void quiet(const kv_str&, uint64_t) {}

// Process-wide setup, built on the first run only. Its driver and OS layer are handed to global
// setters by address, so they must live as long as every run does.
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

// Reads values off the input; zeros once it is used up.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool more() const { return _at < _size; }
    // Past the end this returns 0, so every reader below still yields values on short input.
    uint8_t u8() { return _at < _size ? _data[_at++] : 0; }
    // A signed byte modulo 12 gives ids in -11..11: byte 30 gives 6, byte 0xF3 (-13) gives -1.
    int16_t small_id() { return static_cast<int16_t>(static_cast<int8_t>(u8()) % 12); }
    int64_t i64() {
        uint64_t v = 0;
        // Builds the value big-endian from eight bytes: seven zero bytes followed by 0x05 give 5.
        for (int i = 0; i < 8; ++i) v = v << 8 | u8();
        return static_cast<int64_t>(v);
    }
    // Finite, mostly of world size, sometimes extreme (the wire only rejects non-finite values).
    float f32() {
        // A kind byte of 255 takes the next four bytes as a raw float bit pattern, with NaN and
        // infinity replaced by 0.
        const uint8_t kind = u8();
        if (kind == 255) {
            uint32_t bits = static_cast<uint32_t>(u8()) << 24 | static_cast<uint32_t>(u8()) << 16 | u8() << 8 | u8();
            float v = 0;
            std::memcpy(&v, &bits, sizeof v);
            return std::isfinite(v) ? v : 0.0f;
        }
        // Any other kind gives (kind - 128) * 16 plus the next byte / 16, which spans -2048 to
        // about 2031.94: kind 130 followed by byte 8 gives 32.5.
        return (static_cast<float>(kind) - 128.0f) * 16.0f + static_cast<float>(u8()) / 16.0f;
    }
    Vec2Record vec2() { return {f32(), f32()}; }
    kv_str text() {
        // The length byte is clamped to the bytes left, so the read never runs past the end: with
        // 5 bytes left after a length byte of 200, the text is 5 characters.
        const size_t n = std::min<size_t>(u8(), _size - std::min(_at, _size));
        kv_str s(reinterpret_cast<const char*>(_data + _at), n);
        _at += n;
        return s;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _at = 0;
};

// Picked by a byte modulo the array size (7); the list mixes plain ids with a path-like entry and
// an empty one.
const char* const ASSET_IDS[] = {"w_rifle", "w_pistol", "w_shotgun", "w_missing", "pf_house", "../cfg/w_rifle", ""};

// Builds a payload in the layout the kind expects. Text kinds get an empty payload one time in
// four, and unknown kinds get two raw bytes.
PKTPayload effect_payload(int16_t kind, Bytes& in) {
    switch (kind) {
    case EFFECT_MARK:
    case EFFECT_TOUCH: return pkt_effect_position_flag({in.f32(), in.f32()}, in.u8() % 3);
    case EFFECT_SHOT: return pkt_effect_shot(in.f32(), in.f32(), in.f32(), {in.f32(), in.f32()});
    case EFFECT_ROOF: return pkt_effect_id_flag(in.small_id(), in.u8() % 3);
    case EFFECT_RESULTS:
    case EFFECT_STATUS_TEXT: return in.u8() % 4 == 0 ? PKTPayload{} : pkt_effect_text(in.text());
    case EFFECT_PROGRESS:
    case EFFECT_HEALTH: return pkt_effect_value(in.f32());
    case EFFECT_HELD_WEAPON: return pkt_effect_held_weapon(in.small_id(), in.u8(), in.u8());
    default: return {in.u8(), in.u8()};
    }
}

void one_message(Bytes& in, Client_NetDispatch& dispatch, KelNet_ClientClock& clock) {
    // A byte modulo 8 picks the message; 7 sends nothing, so about one frame in eight has no
    // message.
    switch (in.u8() % 8) {
    // Half the time the clock is a raw 64-bit value; otherwise it is 1000 + 4 * byte (1000..2020),
    // the same formula as server_time below, so the clock and the states can line up.
    case 0: clock.server_clock_estimate = in.u8() % 2 ? in.i64() : 1000 + in.u8() * 4; break;
    case 1: dispatch.on_peer_id(static_cast<uint16_t>(in.small_id())); break;
    case 2: {
        EffectRecord e;
        // A signed byte modulo 10 gives -9..9, so negative and unknown kinds reach the dispatcher
        // as well as known ones.
        const int16_t kind = static_cast<int16_t>(static_cast<int8_t>(in.u8()) % 10);
        e.kind = static_cast<uint16_t>(kind);
        e.subject = in.small_id();
        e.payload = effect_payload(kind, in);
        dispatch.on_effect(e);
        break;
    }
    case 3: {
        WorldStateRecord s;
        s.server_time = in.u8() % 8 == 0 ? in.i64() : 1000 + in.u8() * 4;
        s.view_id = in.small_id();
        // At most 15 characters, 15 bullets and 3 heard positions per state; bullet ids fall in
        // 0..23.
        for (int n = in.u8() % 16; n > 0; --n)
            s.characters.push_back({in.small_id(), in.u8() % 4 == 0, {in.f32(), in.f32(), in.f32()}, in.vec2(),
                                    in.u8(), in.u8() % 2 == 0});
        for (int n = in.u8() % 16; n > 0; --n)
            s.bullets.push_back({in.u8() % 24, static_cast<int8_t>(in.u8()), {in.f32(), in.f32(), in.f32()}});
        for (int n = in.u8() % 4; n > 0; --n) s.heard_positions.push_back(in.vec2());
        dispatch.on_world_state(std::move(s));
        break;
    }
    case 4: {
        WeaponAssetMapRecord m;
        for (int n = in.u8() % 6; n > 0; --n) {
            m.weapon_ids.push_back(in.small_id());
            m.asset_ids.push_back(ASSET_IDS[in.u8() % std::size(ASSET_IDS)]);
        }
        if (in.u8() % 8 == 0) m.weapon_ids.push_back(in.small_id());  // unequal lists
        dispatch.on_weapon_asset_map(m);
        break;
    }
    case 5: {
        SubSerialStateRecord sub;
        for (int n = in.u8() % 6; n > 0; --n) {
            sub.character_ids.push_back(in.small_id());
            sub.held_weapons.push_back({in.small_id()});
        }
        for (int n = in.u8() % 6; n > 0; --n) {
            const int16_t id = in.small_id();
            sub.weapon_ids.push_back(id);
            sub.weapons.push_back({id, in.vec2(), in.u8() % 3 == 0, in.u8() % 3 == 0});
        }
        if (in.u8() % 8 == 0) sub.character_ids.push_back(in.small_id());  // unequal lists
        dispatch.on_sub_serial_state(sub);
        break;
    }
    case 6: {
        ProximityCueList cues;
        for (int n = in.u8() % 4; n > 0; --n) cues.cues.push_back({in.small_id(), in.u8() % 2 == 0, in.vec2()});
        dispatch.on_proximity_cues(cues);
        break;
    }
    default: break;  // a frame without a message
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scene scene;
    // The tree is rebuilt on every run and the clock is reset, so runs do not depend on each
    // other.
    wtree_init();
    scene.clock = {};
    {
        Bytes in(data, size);
        // The first byte times 4 and the parity of the second configure the renderer.
        Sim_WorldRenderer renderer({static_cast<uint32_t>(in.u8()) * 4, in.u8() % 2 == 0});
        InputRecord input;
        renderer.set_input_record(&input);
        Client_NetDispatch dispatch(renderer, {}, [](uint32_t, const kv_str&) {});
        // Each message is followed by one fixed step, a renderer frame and a tree frame. A
        // following byte that is 0 modulo 16 clears the world, which also happens once the input
        // is used up, because u8 then returns 0.
        while (in.more()) {
            one_message(in, dispatch, scene.clock);
            wtree_fixed_step(FIXED_STEP);
            renderer.frame_update(FIXED_STEP, scene.clock);
            wtree_frame_update();
            if (in.u8() % 16 == 0) renderer.clear_world();
        }
    }
    wtree_teardown();
    return 0;
}
