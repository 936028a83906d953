// The compact wire of predicting clients: clock replies and effects come back as the written
// messages carried them, in fewer bytes, and malformed bodies are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "libgame/net/kelnet_compact.h"
#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"

namespace {

// Each test runs between pkt_registry_init and pkt_registry_shutdown; pkt_encode_record, used
// below to measure the written form of effects, returns nothing outside that window.
class KelNetCompact : public ::testing::Test {
protected:
    void SetUp() override { pkt_registry_init(); }
    void TearDown() override { pkt_registry_shutdown(); }
};

// Drops the leading message id so the decoders get only the body; the message must hold at least
// that id byte, or size() - 1 wraps.
PKTByteVector body_of(const PKTByteVector& message) { return PKTByteVector(message.data() + 1, message.size() - 1); }

// Each reply is encoded from a server clock of echoed + offset and the echoed client clock, then
// decoded with read_at as the reader's clock. With at most seven body bytes, two whole 64-bit
// clocks cannot travel, so read_at is what lets the decoder rebuild them.
TEST_F(KelNetCompact, ClockRepliesComeBackAsSent) {
    const int64_t now = kelnet_clock_now_ms();
    const struct {
        const char* name;
        int64_t age;     // of the request when the reply is read
        int64_t offset;  // server clock minus the echoed client clock
    } cases[] = {
        {"same machine", 0, 0},
        {"server ahead", 40, 25},
        {"server behind", 120, -3000},
        {"low bits wrap between request and reply", 70, 5},
        {"a minute old", 60000, 1},
        {"clocks a day apart", 15, 86400000},
    };
    for (const auto& c : cases) {
        // "wrap": the request's low 16 bits just below 65536, the reply's just past it.
        const int64_t read_at = c.name[0] == 'l' ? (now | 0xFFFF) + 30 : now;
        // In the wrap case, the only name starting with 'l', read_at's low 16 bits are 0xFFFF +
        // 30, which carries to 29. So echoed = read_at - 70 has low bits 29 - 70 + 65536 = 65495,
        // on the other side of the boundary.
        const int64_t echoed = read_at - c.age;
        const PKTByteVector message = kelnet_encode_compact_clock_reply(echoed + c.offset, echoed);
        EXPECT_EQ(message[0], MSG_CLOCK_REPLY_COMPACT);
        // The limit counts the id byte too, leaving seven bytes of body.
        EXPECT_LE(message.size(), 8u) << c.name;
        const PKTByteVector body = body_of(message);
        int64_t server_clock = 0, echoed_back = 0;
        ASSERT_TRUE(kelnet_decode_compact_clock_reply(body.data(), body.size(), read_at, server_clock, echoed_back))
            << c.name;
        EXPECT_EQ(echoed_back, echoed) << c.name;
        EXPECT_EQ(server_clock, echoed + c.offset) << c.name;
    }
}

// One effect of each kind, with EFFECT_RESULTS twice: once with an empty payload and once with
// 3000 bytes of text. Both the shortest and a long payload pass through the compact form, and the
// subject -2 covers a negative value.
std::vector<EffectRecord> every_kind() {
    // Kinds are taken as int16_t and stored as their 16-bit pattern, whatever the constant's sign.
    auto effect = [](int16_t kind, int16_t subject, PKTPayload payload) {
        EffectRecord e;
        e.kind = static_cast<uint16_t>(kind);
        e.subject = subject;
        e.payload = std::move(payload);
        return e;
    };
    return {
        effect(EFFECT_MARK, 0, pkt_effect_position_flag({12.5f, -3.0f}, 1)),
        effect(EFFECT_SHOT, 7, pkt_effect_shot(4.0f, 0.3f, 2.0f, {640.0f, 480.0f})),
        effect(EFFECT_TOUCH, 0, pkt_effect_position_flag({1.0f, 2.0f}, 0)),
        effect(EFFECT_ROOF, 0, pkt_effect_id_flag(123456, 1)),
        effect(EFFECT_RESULTS, 0, {}),
        effect(EFFECT_STATUS_TEXT, 0, pkt_effect_text("GAME IN PROGRESS...")),
        effect(EFFECT_PROGRESS, 3, pkt_effect_value(1.5f)),
        effect(EFFECT_HEALTH, -2, pkt_effect_value(75.0f)),
        effect(EFFECT_HELD_WEAPON, 24, pkt_effect_held_weapon(5, 30, 30)),
        effect(EFFECT_RESULTS, 0, pkt_effect_text(std::string(3000, 'r'))),
    };
}

// written sums, for each effect, its full record encoding plus one byte. The compact message, id
// byte included, must come in more than ten bytes per effect under that sum, so the check is on
// the total, not on each effect.
TEST_F(KelNetCompact, EffectsComeBackAsSentInFewerBytes) {
    const std::vector<EffectRecord> sent = every_kind();
    PKTByteVector message{MSG_EFFECTS};
    size_t written = 0;
    for (const EffectRecord& effect : sent) {
        const size_t before = message.size();
        kelnet_append_compact_effect(message, effect);
        // kelnet_compact_effect_size has to match what kelnet_append_compact_effect writes byte
        // for byte, so a message can be sized before it is filled.
        EXPECT_EQ(message.size() - before, kelnet_compact_effect_size(effect));
        written += 1 + pkt_encode_record(effect).size();
    }
    EXPECT_LT(message.size(), written - 10 * sent.size()) << "each effect saves at least ten bytes";
    const PKTByteVector body = body_of(message);
    std::vector<EffectRecord> back;
    ASSERT_TRUE(kelnet_decode_compact_effects(body.data(), body.size(), back));
    // Equality covers order as well as content, so effects decode in the order they were appended.
    EXPECT_EQ(back, sent);
}

// The bodies are built from one compact shot effect. kept is how many effects the decoder has
// already pushed into out when it refuses, so a refusal does not take back effects decoded before
// the fault.
TEST_F(KelNetCompact, MalformedBodiesAreRefused) {
    PKTByteVector one{MSG_EFFECTS};
    kelnet_append_compact_effect(one, every_kind()[1]);
    const PKTByteVector shot = body_of(one);
    const struct {
        const char* name;
        PKTByteVector body;
        size_t kept;  // effects before the fault
    } cases[] = {
        {"empty", {}, 0},
        {"payload cut short", PKTByteVector(shot.data(), shot.size() - 1), 0},
        {"length past the end", PKTByteVector{2, 14, 0x7F, 1, 2}, 0},
        {"kind beyond 16 bits", PKTByteVector{0x80, 0x80, 0x04, 0, 0}, 0},
        {"subject beyond 16 bits", PKTByteVector{2, 0x80, 0x80, 0x04, 0}, 0},
        {"a varint that never ends", PKTByteVector{2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"a good effect, then a cut one", [&] {
             PKTByteVector b = shot;
             // Only the first three bytes of a second copy follow, so the first shot decodes whole
             // and the second runs out of body.
             b.append(shot.data(), 3);
             return b;
         }(), 1},
    };
    for (const auto& c : cases) {
        std::vector<EffectRecord> out;
        EXPECT_FALSE(kelnet_decode_compact_effects(c.body.data(), c.body.size(), out)) << c.name;
        EXPECT_EQ(out.size(), c.kept) << c.name;
    }
    int64_t server_clock = 0, echoed = 0;
    // Clock-reply bodies of one, two and four bytes are all refused, here against a read time of
    // 1000.
    for (const PKTByteVector& reply : {PKTByteVector{0x12}, PKTByteVector{0x12, 0x34}, PKTByteVector{0x12, 0x34, 0, 0}})
        EXPECT_FALSE(kelnet_decode_compact_clock_reply(reply.data(), reply.size(), 1000, server_clock, echoed));
}

}  // namespace
