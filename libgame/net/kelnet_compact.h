// The compact wire of a client that agreed to prediction (kelnet_prediction.h): its clock replies
// and effects take fewer bytes than the written messages. A client that never asks is sent the
// written messages alone.
//
// MSG_CLOCK_REPLY_COMPACT, in place of MSG_CLOCK_REPLY:
//   u16 low 16 bits of the echoed client clock | zigzag varint of the server clock minus the
//   echoed client clock
// The client reads a reply within a minute of its request, so the low bits name the request,
// and two clocks of the same calendar differ by little.
//
// MSG_EFFECTS, in place of the MSG_EFFECT messages of one tick, in their order (more than one
// only when they would not fit in one packet):
//   one or more times: varint kind plus one (0: EFFECT_MARK) | zigzag varint subject
//   | varint payload length | the payload of MSG_EFFECT (kelnet_effects.h)
// The addressee is the receiver.
#pragma once

#include <cstdint>
#include <vector>

#include "libgame/net/kelnet_records.h"

inline constexpr uint8_t MSG_CLOCK_REPLY_COMPACT = 36;  // server to client
inline constexpr uint8_t MSG_EFFECTS = 37;              // server to client

// The whole MSG_CLOCK_REPLY_COMPACT packet, message id first.
PKTByteVector kelnet_encode_compact_clock_reply(int64_t server_clock, int64_t echoed_clock);
// A MSG_CLOCK_REPLY_COMPACT body (after the id), read at the client's clock `now`. False when
// malformed or bytes are left over.
bool kelnet_decode_compact_clock_reply(const uint8_t* data, size_t size, int64_t now, int64_t& server_clock,
                                       int64_t& echoed_clock);

// The bytes one effect adds to a MSG_EFFECTS packet.
size_t kelnet_compact_effect_size(const EffectRecord& effect);
// Appends one effect to a MSG_EFFECTS packet that begins with its message id.
void kelnet_append_compact_effect(PKTByteVector& packet, const EffectRecord& effect);
// A MSG_EFFECTS body (after the id): one or more effects, each with its receiver as target 0.
// False, with `out` holding those before the fault, when one is malformed or the body is empty.
bool kelnet_decode_compact_effects(const uint8_t* data, size_t size, std::vector<EffectRecord>& out);
