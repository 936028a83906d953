// Fuzz target for the prediction messages' decoders: the first byte chooses the numbered inputs
// (client to server) or the move state (server to client), the rest is the body. What decodes
// must come out of the encoder as a message that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "libgame/net/kelnet_prediction.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pkt_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const size_t body_size = size - 1;
    if (data[0] & 1) {
        KelNet_InputBatch batch;
        if (!kelnet_decode_input_batch(body, body_size, batch)) return 0;
        const PKTByteVector message = kelnet_encode_input_batch(batch);
        KelNet_InputBatch back;
        if (message.empty() || !kelnet_decode_input_batch(message.data() + 1, message.size() - 1, back) ||
            back.sequence != batch.sequence || back.drawn_server_time != batch.drawn_server_time ||
            back.inputs != batch.inputs)
            std::abort();
        return 0;
    }
    KelNet_MoveState state;
    if (!kelnet_decode_move_state(body, body_size, state)) return 0;
    const PKTByteVector message = kelnet_encode_move_state(state);
    KelNet_MoveState back;
    if (!kelnet_decode_move_state(message.data() + 1, message.size() - 1, back) || !(back == state)) std::abort();
    return 0;
}
