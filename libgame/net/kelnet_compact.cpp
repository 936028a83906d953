/*
 * Packs clock replies and per-tick effects into the compact wire and reads them back. The size
 * function and the appender walk the same three varints and payload, so a builder can check
 * whether an effect fits before appending it. The decoders refuse out-of-range values and leftover
 * bytes rather than clamp them.
 */
#include "libgame/net/kelnet_compact.h"

namespace {

// One byte for each started group of seven bits: 127 takes 1, 128 takes 2 and 16384 takes 3.
size_t varint_size(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
}

// Shifts kinds up by one within 16 bits: EFFECT_MARK, held as 0xFFFF, becomes 0x10000 and is cut
// to 0, while kind 9 becomes 10.
uint64_t kind_code(const EffectRecord& effect) { return static_cast<uint16_t>(effect.kind + 1); }

}  // namespace

PKTByteVector kelnet_encode_compact_clock_reply(int64_t server_clock, int64_t echoed_clock) {
    PKTByteVector packet{MSG_CLOCK_REPLY_COMPACT};
    pkt_append_u16(packet, static_cast<uint16_t>(echoed_clock));
    // Wrapping arithmetic: absurd clocks give an absurd difference, never undefined behaviour.
    pkt_append_signed_varint(packet, static_cast<int64_t>(static_cast<uint64_t>(server_clock) -
                                                          static_cast<uint64_t>(echoed_clock)));
    return packet;
}

bool kelnet_decode_compact_clock_reply(const uint8_t* data, size_t size, int64_t now, int64_t& server_clock,
                                       int64_t& echoed_clock) {
    PKTReader in(data, size);
    uint16_t low = 0;
    int64_t difference = 0;
    if (!in.read(low) || !in.read_signed_varint(difference) || in.remaining() != 0) return false;
    // The age is taken modulo 65536, so it stays right across a wrap of the low bits: a now ending
    // in 100 and a low of 65000 give 636 ms. A reply older than 65535 ms is read as younger than
    // it is.
    const auto age = static_cast<uint16_t>(static_cast<uint16_t>(now) - low);
    echoed_clock = now - age;
    server_clock = static_cast<int64_t>(static_cast<uint64_t>(echoed_clock) + static_cast<uint64_t>(difference));
    return true;
}

size_t kelnet_compact_effect_size(const EffectRecord& effect) {
    return varint_size(kind_code(effect)) + varint_size(pkt_zigzag(effect.subject)) +
           varint_size(effect.payload.size()) + effect.payload.size();
}

void kelnet_append_compact_effect(PKTByteVector& packet, const EffectRecord& effect) {
    pkt_append_varint(packet, kind_code(effect));
    pkt_append_signed_varint(packet, effect.subject);
    pkt_append_varint(packet, effect.payload.size());
    packet.append(effect.payload.data(), effect.payload.size());
}

bool kelnet_decode_compact_effects(const uint8_t* data, size_t size, std::vector<EffectRecord>& out) {
    out.clear();
    PKTReader in(data, size);
    if (in.remaining() == 0) return false;
    while (in.remaining() > 0) {
        uint64_t kind = 0, length = 0;
        int64_t subject = 0;
        // Checking the length against what is left keeps the take below inside the body.
        if (!in.read_varint(kind) || kind > UINT16_MAX || !in.read_signed_varint(subject) || subject < INT16_MIN ||
            subject > INT16_MAX || !in.read_varint(length) || length > in.remaining())
            return false;
        const uint8_t* payload = in.take(static_cast<size_t>(length));
        EffectRecord effect;
        // Undoes kind_code: code 0 wraps to 0xFFFF, which is EFFECT_MARK.
        effect.kind = static_cast<uint16_t>(kind - 1);
        effect.subject = static_cast<int16_t>(subject);
        effect.payload.assign(payload, payload + length);
        out.push_back(std::move(effect));
    }
    return true;
}
