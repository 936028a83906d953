// Fuzz target for the decoders of a predicting client's messages: the first byte chooses the
// numbered inputs (client to server), the move state, the compact effects or the compact clock
// reply (server to client), the rest is the body. What decodes must come out of the encoder as a
// message that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_prediction.h"

namespace {

void input_batch(const uint8_t* body, size_t size) {
    KelNet_InputBatch batch;
    if (!kelnet_decode_input_batch(body, size, batch)) return;
    const PKTByteVector message = kelnet_encode_input_batch(batch);
    KelNet_InputBatch back;
    if (message.empty() || !kelnet_decode_input_batch(message.data() + 1, message.size() - 1, back) ||
        back.sequence != batch.sequence || back.drawn_server_time != batch.drawn_server_time || back.inputs != batch.inputs)
        std::abort();
}

void move_state(const uint8_t* body, size_t size) {
    KelNet_MoveState state;
    if (!kelnet_decode_move_state(body, size, state)) return;
    const PKTByteVector message = kelnet_encode_move_state(state);
    KelNet_MoveState back;
    if (!kelnet_decode_move_state(message.data() + 1, message.size() - 1, back) || !(back == state)) std::abort();
}

void compact_effects(const uint8_t* body, size_t size) {
    std::vector<EffectRecord> effects;
    if (!kelnet_decode_compact_effects(body, size, effects)) return;
    PKTByteVector message{MSG_EFFECTS};
    for (const EffectRecord& effect : effects) kelnet_append_compact_effect(message, effect);
    std::vector<EffectRecord> back;
    if (!kelnet_decode_compact_effects(message.data() + 1, message.size() - 1, back) || back != effects) std::abort();
}

void compact_clock_reply(const uint8_t* body, size_t size) {
    constexpr int64_t NOW = 1781430000000;
    int64_t server_clock = 0, echoed = 0;
    if (!kelnet_decode_compact_clock_reply(body, size, NOW, server_clock, echoed)) return;
    const PKTByteVector message = kelnet_encode_compact_clock_reply(server_clock, echoed);
    int64_t server_back = 0, echoed_back = 0;
    if (!kelnet_decode_compact_clock_reply(message.data() + 1, message.size() - 1, NOW, server_back, echoed_back) ||
        server_back != server_clock || echoed_back != echoed)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pkt_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    void (*const decoders[])(const uint8_t*, size_t) = {move_state, input_batch, compact_effects, compact_clock_reply};
    decoders[data[0] % 4](data + 1, size - 1);
    return 0;
}
