// Fuzz target for a whole KelNet packet from the server: the id byte is taken off and the body
// is decoded the way a client reads it, effect payloads and the embedded alternate-space
// record included. What clients send the server is fuzzed through the server's own handler
// (fuzz_kelnet_server).
#include <cstdint>

#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"

namespace {

// Reads a big-endian value of type T at a fixed byte offset and throws away both the value and the
// success flag, so only the reader's bounds handling on short or empty bodies is exercised.
template <class T>
void read_at(const PKTByteVector& body, size_t index) {
    T value{};
    (void)body.read_be(index, value);
}

// Picks the payload layout from the effect's kind and runs the matching reader; kinds that share a
// layout share a case, and any other kind is left undecoded.
void effect_payload(const EffectRecord& effect) {
    switch (pkt_effect_kind(effect)) {
    case EFFECT_MARK:
    case EFFECT_TOUCH: {
        PKTEffectPositionFlag p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    case EFFECT_SHOT: {
        PKTEffectShot p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    case EFFECT_ROOF: {
        PKTEffectIdFlag p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    case EFFECT_RESULTS:
    case EFFECT_STATUS_TEXT: {
        TextRecord p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    case EFFECT_PROGRESS:
    case EFFECT_HEALTH: {
        PKTEffectValue p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    case EFFECT_HELD_WEAPON: {
        PKTEffectHeldWeapon p;
        pkt_read_effect(effect.payload, p);
        break;
    }
    default: break;
    }
}

// Mirrors how a client reads each server message by id. The fixed offsets follow the body layouts:
// a clock reply holds two 64-bit values, at bytes 0 and 8, so it needs a 16-byte body to read
// both.
void as_client(uint8_t id, const PKTByteVector& body) {
    switch (id) {
    case MSG_PEER_ID: read_at<uint16_t>(body, 0); break;
    case MSG_EFFECT: {
        EffectRecord effect;
        if (pkt_decode_record(body, effect)) effect_payload(effect);
        break;
    }
    case MSG_WORLD_STATE: {
        WorldStateRecord world;
        // The embedded alternate-space record is decoded from its own byte block, and only when
        // the outer world state decoded and the block holds at least one byte.
        if (pkt_decode_record(body, world) && !world.alt_space_block.empty()) {
            AltSpaceRecord alt;
            pkt_decode_record(world.alt_space_block.data(), world.alt_space_block.size(), alt);
        }
        break;
    }
    case MSG_CLOCK_REPLY:
        read_at<int64_t>(body, 0);
        read_at<int64_t>(body, 8);
        break;
    case MSG_PONG: read_at<int64_t>(body, 0); break;
    case MSG_WEAPON_ASSET_MAP: {
        WeaponAssetMapRecord map;
        pkt_decode_record(body, map);
        break;
    }
    case MSG_SUB_SERIAL_STATE: {
        SubSerialStateRecord state;
        pkt_decode_record(body, state);
        break;
    }
    case MSG_LOAD_MAP: {
        MapIdRecord map;
        pkt_decode_record(body, map);
        break;
    }
    case MSG_PROXIMITY_CUES: {
        ProximityCueList cues;
        // An empty body is left undecoded.
        if (!body.empty()) pkt_decode_record(body, cues);
        break;
    }
    case MSG_CONSOLE_RELAY: read_at<uint32_t>(body, 0); break;
    default: break;
    }
}

}  // namespace

// Runs once per process, so the packet registry is set up before any input is decoded.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pkt_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PKTByteVector body(data, size);
    // The first byte is taken as the message id and the remaining bytes are the body handed on.
    const uint8_t id = body.pop_front();
    as_client(id, body);
    return 0;
}
