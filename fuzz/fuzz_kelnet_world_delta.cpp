// Fuzz target for the world-state difference decoder of a client that already holds two states.
// A difference that decodes must come out of the encoder, given the same history, as one that
// decodes to the same world state.
#include <cstdint>
#include <cstdlib>

#include "libgame/net/kelnet_world_delta.h"

namespace {

// The two states every run starts from: characters, bullets and the other fields filled.
WorldStateRecord history_state(int n) {
    WorldStateRecord s;
    s.server_time = 1'700'000'000'000 + 16 * n;
    s.view_id = 2;
    for (int16_t id = 1; id <= 4; ++id) {
        CharacterRecord c;
        c.sim_id = id;
        c.pose = {10.0f * id + n, -5.0f * n, 30.0f * id};
        c.aim_point = {c.pose.x + 50.0f, c.pose.y};
        c.hidden = id == 3;
        c.lean = id == 2 ? 1 : 0;
        s.characters.push_back(c);
    }
    for (int64_t id = 70; id < 73; ++id) s.bullets.push_back({id, 1, {0.5f * n, 20.0f * n, 90.0f}});
    s.heard_positions = {{1, 2}};
    s.alt_space_block = {4, 5};
    return s;
}

// Both ends of one connection after the two states.
struct Primed {
    KelNet_WorldDeltaEncoder encoder;
    KelNet_WorldDeltaDecoder decoder;
    Primed() {
        for (int n = 0; n < 2; ++n) {
            PKTByteVector message;
            encoder.encode(history_state(n), message);
            WorldStateRecord out;
            if (decoder.decode(message.data() + 1, message.size() - 1, out)) std::abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Primed input;
    WorldStateRecord decoded;
    if (input.decoder.decode(data, size, decoded)) return 0;

    Primed again;
    PKTByteVector message;
    again.encoder.encode(decoded, message);
    WorldStateRecord back;
    if (again.decoder.decode(message.data() + 1, message.size() - 1, back) || !(back == decoded)) std::abort();
    return 0;
}
