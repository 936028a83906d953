// Fuzz target for WebSocket frame reassembly. The input is a series of messages, each a length
// byte and that many bytes; they are fed one by one to a connection's reassembly buffer, and what
// comes out must be exactly the framed bytes that went in, in order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libgame/net/kelnet_ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KelNet_WSReassembly buffer;
    std::vector<uint8_t> fed, reframed;
    size_t at = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        buffer.append(data + at + 1, length);
        fed.insert(fed.end(), data + at + 1, data + at + 1 + length);
        at += 1 + length;

        PKTByteVector packet;
        size_t needed = 0;
        KelNet_WSTake taken;
        while ((taken = buffer.take(packet, needed)) == KelNet_WSTake::packet)
            if (!kelnet_ws_frame(packet, reframed)) abort();
        if (taken == KelNet_WSTake::incomplete && (needed < 2 || buffer.size() >= needed)) abort();
        if (taken == KelNet_WSTake::none && buffer.size() >= 2) abort();
        // Delivered frames followed by what is still buffered are the bytes fed so far.
        if (reframed.size() + buffer.size() != fed.size()) abort();
        if (!std::equal(reframed.begin(), reframed.end(), fed.begin())) abort();
    }
    return 0;
}
