/*
 * Frames packets with a two-byte big-endian length and reassembles them: kelnet_ws_frame appends
 * one frame to an output buffer, and KelNet_WSReassembly gathers received bytes, hands whole
 * packets off the front by advancing _start, and compacts the leftover only when a take finds no
 * whole frame.
 */
#include "libgame/net/kelnet_ws_frame.h"

bool kelnet_ws_frame(const PKTByteVector& packet, std::vector<uint8_t>& out) {
    // The check comes before any push, so `out` is left untouched when false is returned.
    if (packet.size() > KELNET_MAX_PACKET) return false;
    out.reserve(out.size() + 2 + packet.size());
    out.push_back(static_cast<uint8_t>(packet.size() >> 8));
    out.push_back(static_cast<uint8_t>(packet.size() & 0xFF));
    out.insert(out.end(), packet.begin(), packet.end());
    return true;
}

void KelNet_WSReassembly::append(const uint8_t* data, size_t size) {
    if (size == 0) return;
    _bytes.insert(_bytes.end(), data, data + size);
}

KelNet_WSTake KelNet_WSReassembly::take(PKTByteVector& packet, size_t& needed) {
    const size_t available = size();
    KelNet_WSTake result = KelNet_WSTake::none;
    if (available >= 2) {
        // Example: bytes 0x01 0x02 give length 258, so needed is 260 and the packet is taken only
        // once 260 bytes sit past _start.
        const size_t length = pkt_load_be<uint16_t>(_bytes.data() + _start);
        needed = length + 2;
        if (available >= needed) {
            packet = PKTByteVector(_bytes.data() + _start + 2, length);
            _start += needed;
            return KelNet_WSTake::packet;
        }
        result = KelNet_WSTake::incomplete;
    }
    // Whatever is left moves to the front once per message instead of once per frame.
    _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_start));
    _start = 0;
    return result;
}
