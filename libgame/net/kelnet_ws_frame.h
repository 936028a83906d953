// KelNet's framing on WebSocket connections: every packet travels as a 2-byte big-endian length
// followed by the packet bytes. Both WebSocket transports frame with it and reassemble with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libgame/net/kelnet_pkt.h"

// Appends the frame of `packet` to `out`. False, with nothing appended, when the packet does not
// fit a 16-bit length.
bool kelnet_ws_frame(const PKTByteVector& packet, std::vector<uint8_t>& out);

enum class KelNet_WSTake {
    packet,      // a whole frame was taken off the front
    incomplete,  // a frame has begun but its bytes are not all here yet; they stay
    none,        // fewer than 2 bytes are buffered
};

// One connection's reassembly buffer. What it holds between messages is less than one frame, so
// its size stays below a frame plus the largest message the connection accepts.
class KelNet_WSReassembly {
public:
    void append(const uint8_t* data, size_t size);
    // Takes the next whole packet into `packet`. On `incomplete`, `needed` is the frame's full size.
    KelNet_WSTake take(PKTByteVector& packet, size_t& needed);
    size_t size() const { return _bytes.size() - _start; }

private:
    std::vector<uint8_t> _bytes;
    size_t _start = 0;  // bytes before this were delivered
};
