// The KelNet message catalogue: message ids of both directions, the protocol version and the
// assembly of a packet from its id and body. Used by the transports, client and server.
#pragma once

#include <chrono>

#include "libgame/net/kelnet_pkt.h"

// Client to server.
inline constexpr uint8_t MSG_INPUT = 1;          // InputRecord envelope, unreliable
inline constexpr uint8_t MSG_CLOCK_REQUEST = 2;  // client clock, i64 milliseconds
inline constexpr uint8_t MSG_PING = 3;           // client clock, i64 milliseconds
inline constexpr uint8_t MSG_USER_ID = 4;        // account user id, u32
inline constexpr uint8_t MSG_VERSION = 5;        // major, minor, patch: three u16
inline constexpr uint8_t MSG_CONSOLE = 6;        // the console line's bytes

// Server to client.
inline constexpr uint8_t MSG_PEER_ID = 1;           // u16
inline constexpr uint8_t MSG_EFFECT = 2;            // EffectRecord envelope
inline constexpr uint8_t MSG_WORLD_STATE = 3;       // WorldStateRecord envelope
inline constexpr uint8_t MSG_CLOCK_REPLY = 4;       // server clock, echoed client clock
inline constexpr uint8_t MSG_PONG = 5;              // echoed client clock
inline constexpr uint8_t MSG_WEAPON_ASSET_MAP = 6;  // WeaponAssetMapRecord envelope
inline constexpr uint8_t MSG_SUB_SERIAL_STATE = 7;  // SubSerialStateRecord envelope
inline constexpr uint8_t MSG_LOAD_MAP = 8;          // MapIdRecord envelope
inline constexpr uint8_t MSG_PROXIMITY_CUES = 9;    // ProximityCueList envelope, or no body
inline constexpr uint8_t MSG_CONSOLE_RELAY = 16;    // sender's user id (u32), then the text

// Beyond the written catalogue: world states as differences (kelnet_world_delta.h). A client
// asks once after its version; a server that does not know the request ignores it, and a client
// that never asks is sent the written format alone.
inline constexpr uint8_t MSG_DELTA_REQUEST = 32;  // client to server: u8 format
inline constexpr uint8_t MSG_DELTA_ACCEPT = 32;   // server to client: u8 format, the answer
inline constexpr uint8_t MSG_WORLD_DELTA = 33;    // server to client: a world state as a difference
inline constexpr uint8_t KELNET_DELTA_FORMAT = 1;

// Beyond the written catalogue as well: prediction and lag compensation (kelnet_prediction.h),
// asked for and agreed the same way.
inline constexpr uint8_t MSG_PREDICT_REQUEST = 34;  // client to server: u8 format
inline constexpr uint8_t MSG_PREDICT_ACCEPT = 34;   // server to client: u8 format, the answer
inline constexpr uint8_t MSG_INPUT_SEQ = 35;        // client to server: numbered inputs
inline constexpr uint8_t MSG_MOVE_STATE = 35;       // server to client: the own character after a tick
// With that agreement the server also sends MSG_CLOCK_REPLY_COMPACT (36) and MSG_EFFECTS (37)
// in place of MSG_CLOCK_REPLY and MSG_EFFECT (kelnet_compact.h).

// Not sent: the server's packet handler answers a refused version with this byte, and the
// transport closes the peer instead of sending it.
inline constexpr uint8_t MSG_REJECT = 69;

// The clock every clock value of the wire is in: milliseconds since 1970-01-01 UTC.
inline int64_t kelnet_clock_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct KelNet_Version {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
};
inline constexpr KelNet_Version KELNET_VERSION{2026, 0, 106};

// The id in front of an encoded body.
inline PKTByteVector kelnet_message(uint8_t id, PKTByteVector body) {
    body.push_front(id);
    return body;
}

// MSG_VERSION with this build's version: 05 07 EA 00 00 00 6A.
inline PKTByteVector kelnet_version_message() {
    PKTByteVector packet{MSG_VERSION};
    pkt_append_u16(packet, KELNET_VERSION.major);
    pkt_append_u16(packet, KELNET_VERSION.minor);
    pkt_append_u16(packet, KELNET_VERSION.patch);
    return packet;
}

inline PKTByteVector kelnet_delta_request_message() { return PKTByteVector{MSG_DELTA_REQUEST, KELNET_DELTA_FORMAT}; }
