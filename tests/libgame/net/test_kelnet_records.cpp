/*
 * Pins down the record wire format: four magic bytes, a header table of 3-byte entries, then the
 * body. Each header entry holds a field number and a 16-bit value one less than the field's end
 * offset in the body, and InputRecord has no table at all. Tests check exact byte vectors in both
 * directions, round trips of each record type, the registered schema sizes, refusal of bad or
 * oversized data, effect payload layouts, the text dump and the byte vector's big-endian helpers.
 * Decoding mostly goes through decode_exact, so AddressSanitizer sees any over-read. Fixture tests
 * run between pkt_registry_init and pkt_registry_shutdown, as encoding and decoding fail outside
 * that window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"
#include "tests/support/test_env.h"

namespace {

// "21 54 4B 50" -> bytes; spaces are ignored.
PKTByteVector hex(const char* text) {
    PKTByteVector out;
    int nibbles = 0;
    uint8_t byte = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') continue;
        // Digits map to 0-9, and letters map to 10-15 after OR-ing with 0x20 lowercases them. Any
        // other character gives a meaningless nibble, and an odd trailing nibble is dropped.
        const int v = (*c >= '0' && *c <= '9') ? *c - '0' : (*c | 0x20) - 'a' + 10;
        // The cast keeps only the last two nibbles, so byte never needs clearing: after "3F" then
        // "8" it is 0xF8, and "0" makes it 0x80.
        byte = static_cast<uint8_t>(byte << 4 | v);
        if (++nibbles % 2 == 0) out.push_back(byte);
    }
    return out;
}

// Takes the first part by value and returns it extended.
PKTByteVector cat(PKTByteVector a, const PKTByteVector& b) {
    a.append(b);
    return a;
}

PKTByteVector zeros(size_t n) {
    PKTByteVector v;
    // Relies on reserve_back lengthening the vector by n, as HelpersReadAndWriteBigEndian checks.
    v.reserve_back(n);
    return v;
}

// Decodes from an allocation of exactly the input's size, so that AddressSanitizer sees any
// read past the end.
template <class R>
bool decode_exact(const PKTByteVector& bytes, R& record) {
    // An empty input still gets a one-byte block, but the decoder is told its size is 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return pkt_decode_record(exact.get(), bytes.size(), record);
}

class KelNetRecords : public ::testing::Test {
protected:
    void SetUp() override { pkt_registry_init(); }
    void TearDown() override { pkt_registry_shutdown(); }
};

// The record behind the input byte vector in the first two tests; changing a field here changes
// those vectors.
InputRecord sample_input() {
    InputRecord in;
    in.move_up = true;
    in.fire = true;
    in.aim_angle = 90.0f;
    in.aim_point_x = 50.0f;
    in.aim_point_y = -25.5f;
    in.weapon_slot = 3;
    in.lean = 255;
    in.sneak = true;
    in.fire_pressed = true;
    return in;
}

// Bullet ids set bit 40, so they need more than 32 bits, and alt_space_block carries an encoded
// AltSpaceRecord as raw bytes. At 25 bytes a character, 25 characters fit easily, while 2700
// exceed 16-bit offsets, as a later test shows.
WorldStateRecord sample_world(int characters, int bullets) {
    WorldStateRecord w;
    w.server_time = 1718000000123;
    w.view_id = 4;
    for (int i = 0; i < characters; ++i)
        w.characters.push_back({static_cast<int16_t>(i + 1), i % 2 == 0, {10.0f * i, -3.5f, 270.0f},
                                {55.0f, 45.5f}, static_cast<uint8_t>(i % 3), i % 3 == 0});
    for (int i = 0; i < bullets; ++i)
        w.bullets.push_back({int64_t{1} << 40 | i, static_cast<int8_t>(i % 5 - 2), {1.5f * i, 2.0f, -45.0f}});
    AltSpaceRecord alt;
    alt.prefab_ids = {7, -1};
    alt.names = {"house", "", "barn"};
    const PKTByteVector block = pkt_encode_record(alt);
    w.alt_space_block.assign(block.begin(), block.end());
    w.heard_positions = {{1.0f, 2.0f}, {-300.25f, 80.0f}};
    return w;
}

}  // namespace

TEST_F(KelNetRecords, ByteVectorsOfTheWireFormat) {
    // The input record: magic and 24 body bytes, no header table; MSG_INPUT adds the id.
    const PKTByteVector input = pkt_encode_record(sample_input());
    EXPECT_EQ(input, hex("21544B50 01000000000100 42B40000 42480000 C1CC0000 03 FF 01 00 01"));
    // Four magic bytes and 24 body bytes; the message form adds one id byte.
    EXPECT_EQ(input.size(), 28u);
    EXPECT_EQ(kelnet_message(MSG_INPUT, input).size(), 29u);

    // An empty world state: four header entries that all carry 9 (the first array starts
    // after the 8-byte time and the 2-byte view id).
    WorldStateRecord empty_world;
    empty_world.server_time = 0x0000018F0000002A;
    empty_world.view_id = 3;
    EXPECT_EQ(pkt_encode_record(empty_world),
              hex("21544B50 020009 030009 040009 050009 0000018F0000002A 0003"));

    // The 11-byte id ends at offset 10, the value its header entry carries.
    EXPECT_EQ(pkt_encode_record(MapIdRecord{"m_unnamed04"}), cat(hex("21544B50 00000A"), hex("6D5F756E6E616D65643034")));
    // Empty fields at offset 0 are written as 0xFFFF.
    EXPECT_EQ(pkt_encode_record(TextRecord{""}), hex("21544B50 00FFFF"));
    EXPECT_EQ(pkt_encode_record(ProximityCueList{}), hex("21544B50 00FFFF"));
    // The two asset ids take two bytes here and three with "b" below, so their entry carries 1 and
    // then 2.
    EXPECT_EQ(pkt_encode_record(WeaponAssetMapRecord{{}, {"a", ""}}), hex("21544B50 00FFFF 010001 6100"));
    EXPECT_EQ(pkt_encode_record(WeaponAssetMapRecord{{}, {"a", "b"}}), hex("21544B50 00FFFF 010002 610062"));
    // One weapon id takes two bytes, ending at offset 1, and the empty asset list ending at the
    // same place repeats 1.
    EXPECT_EQ(pkt_encode_record(WeaponAssetMapRecord{{5}, {}}), hex("21544B50 000001 010001 0005"));

    // Two cues: the header counts 13 bytes a cue (end offset 25), the body carries 11.
    ProximityCueList cues;
    cues.cues = {{1, true, {1.0f, 2.0f}}, {-2, false, {0.5f, -1.0f}}};
    EXPECT_EQ(pkt_encode_record(cues),
              hex("21544B50 000019 0001 01 3F800000 40000000 FFFE 00 3F000000 BF800000"));

    EffectRecord mark;
    mark.kind = static_cast<uint16_t>(EFFECT_MARK);
    mark.payload = pkt_effect_position_flag({1.0f, 2.0f}, 1);
    // Six fixed bytes and the 9-byte position-flag payload make 15 body bytes, so the entry
    // carries 14 (0x0E).
    EXPECT_EQ(pkt_encode_record(mark), hex("21544B50 03000E 0000 FFFF 0000 3F800000 40000000 01"));

    EXPECT_EQ(kelnet_version_message(), hex("05 07EA 0000 006A"));
}

// The byte vectors the previous test expects from encoding, decoded back.
TEST_F(KelNetRecords, ByteVectorsDecodeToTheirRecords) {
    InputRecord input;
    ASSERT_TRUE(decode_exact(hex("21544B50 01000000000100 42B40000 42480000 C1CC0000 03 FF 01 00 01"), input));
    EXPECT_EQ(input, sample_input());

    WorldStateRecord world;
    ASSERT_TRUE(decode_exact(hex("21544B50 020009 030009 040009 050009 0000018F0000002A 0003"), world));
    EXPECT_EQ(world.server_time, 0x0000018F0000002A);
    EXPECT_EQ(world.view_id, 3);
    EXPECT_TRUE(world.characters.empty() && world.bullets.empty() && world.alt_space_block.empty() &&
                world.heard_positions.empty());

    WeaponAssetMapRecord list;
    ASSERT_TRUE(decode_exact(hex("21544B50 00FFFF 010001 6100"), list));
    EXPECT_EQ(list.asset_ids, (std::vector<kv_str>{"a", ""}));
    ASSERT_TRUE(decode_exact(hex("21544B50 00FFFF 010002 610062"), list));
    EXPECT_EQ(list.asset_ids, (std::vector<kv_str>{"a", "b"}));
    // With both entries at 0xFFFF the list decodes empty; decoding replaces what list held from
    // the line before instead of appending to it.
    ASSERT_TRUE(decode_exact(hex("21544B50 00FFFF 01FFFF"), list));
    EXPECT_TRUE(list.asset_ids.empty());

    ProximityCueList cues;
    ASSERT_TRUE(decode_exact(hex("21544B50 000019 0001 01 3F800000 40000000 FFFE 00 3F000000 BF800000"), cues));
    ASSERT_EQ(cues.cues.size(), 2u);
    EXPECT_EQ(cues.cues[1], (ProximityCueRecord{-2, false, {0.5f, -1.0f}}));
    // Decoding replaces the two cues from the line before, leaving an empty list.
    ASSERT_TRUE(decode_exact(hex("21544B50 00FFFF"), cues));
    EXPECT_TRUE(cues.cues.empty());

    TextRecord text{"stale"};
    // Fields are overwritten even when the wire says empty, so the prefilled text is cleared.
    ASSERT_TRUE(decode_exact(hex("21544B50 00FFFF"), text));
    EXPECT_EQ(text.text, "");

    EffectRecord mark;
    ASSERT_TRUE(decode_exact(hex("21544B50 03000E 0000 FFFF 0000 3F800000 40000000 01"), mark));
    EXPECT_EQ(pkt_effect_kind(mark), EFFECT_MARK);
    PKTEffectPositionFlag where;
    ASSERT_TRUE(pkt_read_effect(mark.payload, where));
    EXPECT_EQ(where, (PKTEffectPositionFlag{{1.0f, 2.0f}, 1}));
}

// Empty, cut-short, wrong and all-zero magics leave the record exactly as it was.
TEST_F(KelNetRecords, BytesWithoutTheMagicLeaveTheRecordUntouched) {
    const MapIdRecord before{"kept"};
    for (const PKTByteVector& bytes : {hex(""), hex("21544B"), hex("21544B51 000000 41"), hex("00000000")}) {
        MapIdRecord record = before;
        EXPECT_FALSE(decode_exact(bytes, record));
        EXPECT_EQ(record, before);
    }
}

TEST_F(KelNetRecords, EveryRecordSurvivesARoundTrip) {
    // Decodes, compares both ways, and re-encodes to the same bytes, so each record has one
    // encoding; on a mismatch both dumps are printed.
    auto round_trip = [](const auto& record) {
        using R = std::remove_cvref_t<decltype(record)>;
        const PKTByteVector bytes = pkt_encode_record(record);
        ASSERT_FALSE(bytes.empty()) << PKTDescription<R>::name;
        R decoded;
        ASSERT_TRUE(decode_exact(bytes, decoded)) << PKTDescription<R>::name;
        EXPECT_EQ(decoded, record) << pkt_dump_record(decoded) << "\n" << pkt_dump_record(record);
        EXPECT_EQ(pkt_encode_record(decoded), bytes) << PKTDescription<R>::name;
    };
    round_trip(sample_input());
    round_trip(sample_world(0, 0));
    // 25 characters and 100 bullets exercise arrays of nested fixed-size records.
    round_trip(sample_world(25, 100));
    round_trip(AltSpaceRecord{{1, 2, -3}, {"a", "bb", ""}, {}});
    round_trip(SubSerialStateRecord{{1, 2}, {{5}, {-1}}, {5, 6, 7}, {{5, {1, 2}, true, false}, {6, {}, false, true}, {7, {-8, 9}, false, false}}});
    round_trip(WeaponAssetMapRecord{{1, 2, 3}, {"w_rifle", "w_pistol", "w_smg"}});
    round_trip(ProximityCueList{{{1, true, {1, 2}}, {2, false, {3, 4}}, {3, true, {5, 6}}}});
    round_trip(MapIdRecord{"m_unnamed04"});
    round_trip(TextRecord{"{\"results\": [1, 2, 3]}"});
    round_trip(EffectRecord{7, EFFECT_HELD_WEAPON, 7, pkt_effect_held_weapon(12, 30, 30)});
    // Arrays of PKT_BOOL carry any byte.
    round_trip(EffectRecord{0, 0, 0, {0x00, 0x7F, 0xFF, 0x45}});
}

// header_length is 4 magic bytes plus 3 per header entry: WorldStateRecord's four entries give 4 +
// 12 = 16, and InputRecord's none give 4. registered_size is non-zero only for fixed-size nested
// records, such as ProximityCueRecord's 13, the size of one cue in the cue list.
TEST_F(KelNetRecords, SchemasMatchTheRegisteredLayout) {
    struct Expect {
        const char* name;
        uint16_t header_length;
        uint16_t registered_size;
    };
    const Expect table[] = {
        {"InputRecord", 4, 0},          {"WorldStateRecord", 16, 0},    {"AltSpaceRecord", 13, 0},
        {"SubSerialStateRecord", 16, 0}, {"WeaponAssetMapRecord", 10, 0}, {"ProximityCueList", 7, 0},
        {"MapIdRecord", 7, 0},          {"TextRecord", 7, 0},           {"EffectRecord", 7, 0},
        {"Vec2Record", 4, 8},           {"PoseRecord", 4, 12},          {"CharacterRecord", 4, 25},
        {"BulletRecord", 4, 21},        {"AltSpaceItemRecord", 4, 13},  {"HeldWeaponRecord", 4, 2},
        {"WeaponStateRecord", 4, 12},   {"ProximityCueRecord", 4, 13},
    };
    for (const Expect& e : table) {
        const PKTSchema* schema = pkt_registry_find(e.name);
        ASSERT_NE(schema, nullptr) << e.name;
        EXPECT_EQ(schema->header_length, e.header_length) << e.name;
        EXPECT_EQ(schema->registered_size, e.registered_size) << e.name;
    }
    const PKTSchema* input = pkt_registry_find("InputRecord");
    EXPECT_EQ(input->fields.size(), 15u);
    // at(16) on a schema with 15 entries shows fields is keyed by field number, not position.
    EXPECT_EQ(input->fields.at(16).type, PKT_I8);
    const PKTField& cues = pkt_registry_find("ProximityCueList")->fields.at(0);
    EXPECT_TRUE(cues.is_array && cues.is_record);
    // The cue list's field carries the per-element size 13, matching ProximityCueRecord's
    // registered size.
    EXPECT_EQ(cues.record_size, 13);
}

TEST_F(KelNetRecords, NothingIsEncodedOrDecodedOutsideTheRegistryWindow) {
    // Shuts the registry early; TearDown shuts it once more after the re-init below.
    pkt_registry_shutdown();
    EXPECT_EQ(pkt_registry_find("InputRecord"), nullptr);
    kd_StdoutCapture cap;
    cap.start();
    const PKTByteVector bytes = pkt_encode_record(MapIdRecord{"x"});
    MapIdRecord out;
    const bool decoded = pkt_decode_record(hex("21544B50 000000 78"), out);
    const std::string printed = cap.stop();
    EXPECT_TRUE(bytes.empty());
    EXPECT_FALSE(decoded);
    // Failures outside the window are reported on stdout, not only through the return values.
    EXPECT_NE(printed.find("Function failed!"), std::string::npos);
    // A second init after a first one changes nothing.
    pkt_registry_init();
    // After the second init the schema still has 15 fields, none doubled.
    pkt_registry_init();
    EXPECT_EQ(pkt_registry_find("InputRecord")->fields.size(), 15u);
}

TEST_F(KelNetRecords, MalformedInputIsRejectedWithoutReadingPastTheEnd) {
    const PKTByteVector input = pkt_encode_record(sample_input());
    auto truncated = [](const PKTByteVector& v, size_t n) { return PKTByteVector(v.data(), n); };
    auto patched = [](PKTByteVector v, size_t at, const PKTByteVector& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) v[at + i] = bytes[i];
        return v;
    };
    // Builds a predicate for the prototype's type: decoding must fail, leave the record default,
    // and raise pkt_malformed_count by exactly one, so each refusal is counted once.
    auto rejects = [](auto prototype) {
        return [](const PKTByteVector& bytes) {
            decltype(prototype) record;
            const uint64_t before = pkt_malformed_count();
            const bool decoded = decode_exact(bytes, record);
            return !decoded && record == decltype(prototype)() && pkt_malformed_count() == before + 1;
        };
    };
    // All four arrays are empty (end offset 9), ahead of the 10 fixed bytes for time and view id.
    const PKTByteVector world_header = hex("21544B50 020009 030009 040009 050009");
    const PKTByteVector world_fixed = zeros(10);

    struct Case {
        const char* name;
        std::function<bool(const PKTByteVector&)> rejected;
        PKTByteVector bytes;
    };
    // Input offsets follow the layout in the first test: the body starts at 4 after the magic,
    // seven single bytes run to 10, and the floats patched here start at 11 and 15.
    const std::vector<Case> cases = {
        {"input body one byte short", rejects(InputRecord()), truncated(input, 27)},
        {"input body empty", rejects(InputRecord()), hex("21544B50")},
        {"input flag outside 0 and 1", rejects(InputRecord()), patched(input, 4, hex("02"))},
        {"input angle not a number", rejects(InputRecord()), patched(input, 11, hex("7FC00000"))},
        {"input aim point infinite", rejects(InputRecord()), patched(input, 15, hex("7F800000"))},
        {"world header cut short", rejects(WorldStateRecord()), hex("21544B50 020009 0300")},
        {"world fixed fields cut short", rejects(WorldStateRecord()), cat(world_header, zeros(5))},
        {"world character array past the end", rejects(WorldStateRecord()),
         cat(hex("21544B50 020022 030022 040022 050022"), world_fixed)},
        {"world end offset before the cursor", rejects(WorldStateRecord()),
         cat(hex("21544B50 020005 030009 040009 050009"), world_fixed)},
        {"world huge character count", rejects(WorldStateRecord()),
         cat(hex("21544B50 02FFFE 03FFFE 04FFFE 05FFFE"), world_fixed)},
        {"world character array of partial length", rejects(WorldStateRecord()),
         cat(cat(hex("21544B50 020021 030021 040021 050021"), world_fixed), zeros(24))},
        {"world wrapped end offset on a later field", rejects(WorldStateRecord()),
         cat(hex("21544B50 020009 030009 040009 05FFFF"), world_fixed)},
        {"world character flag outside 0 and 1", rejects(WorldStateRecord()),
         cat(cat(hex("21544B50 020022 030022 040022 050022"), world_fixed), hex("0001 07 00000000 00000000 00000000 00000000 00000000 00 00"))},
        {"sub serial odd id array", rejects(SubSerialStateRecord()), hex("21544B50 000002 010002 020002 030002 000102")},
        {"sub serial huge id count", rejects(SubSerialStateRecord()), hex("21544B50 00FFFD 01FFFD 02FFFD 03FFFD 0001")},
        {"cue list shorter than its cues", rejects(ProximityCueList()),
         cat(hex("21544B50 000019"), zeros(21))},
        {"cue list length not whole cues", rejects(ProximityCueList()), cat(hex("21544B50 00000A"), zeros(11))},
        {"map id string past the end", rejects(MapIdRecord()), hex("21544B50 00000A 6D5F75")},
        {"text header cut short", rejects(TextRecord()), hex("21544B50 00")},
        {"text body above 16-bit offsets", rejects(TextRecord()), cat(hex("21544B50 00FFFE"), zeros(65536))},
        {"asset list past the end", rejects(WeaponAssetMapRecord()), hex("21544B50 00FFFF 010010 6100")},
        {"effect fixed fields cut short", rejects(EffectRecord()), hex("21544B50 030008 0000 0001 00")},
        {"effect payload past the end", rejects(EffectRecord()), hex("21544B50 030040 0000 0001 0000 01")},
        {"alt space odd id array", rejects(AltSpaceRecord()), hex("21544B50 000000 010000 020000 01")},
    };
    // An end offset of 0x22 claims 35 body bytes, room for the 10 fixed bytes and one 25-byte
    // character, while 0x21 leaves 24 character bytes, short of a whole one. The cue-list cases
    // claim 26 bytes for two 13-byte cues, and 11 bytes, which is not a multiple of 13.
    for (const Case& c : cases) EXPECT_TRUE(c.rejected(c.bytes)) << c.name;
}

// A record counts as refused only when encoding yields nothing and prints a "cannot encode"
// message.
TEST_F(KelNetRecords, EncodingRefusesWhatSixteenBitsCannotHold) {
    auto refused = [](const auto& record) {
        kd_StdoutCapture cap;
        cap.start();
        const PKTByteVector bytes = pkt_encode_record(record);
        const std::string printed = cap.stop();
        return bytes.empty() && printed.find("cannot encode") != std::string::npos;
    };
    // The largest record that fits a packet after its message id: 7 envelope bytes, 6 fixed bytes
    // and the payload make 65534 bytes.
    EffectRecord largest;
    // The 7 envelope bytes are the magic and the single header entry.
    largest.payload.assign(KELNET_MAX_PACKET - 1 - 7 - 6, 0xAB);
    const PKTByteVector bytes = pkt_encode_record(largest);
    ASSERT_EQ(bytes.size(), KELNET_MAX_PACKET - 1);
    EffectRecord back;
    ASSERT_TRUE(pkt_decode_record(bytes, back));
    EXPECT_EQ(back, largest);
    // message starts with unrelated bytes to show encode_message replaces them; nullptr signals
    // success.
    PKTByteVector message{1, 2, 3};
    EXPECT_EQ(pkt_encode_message(MSG_EFFECT, largest, message), nullptr);
    EXPECT_EQ(message, kelnet_message(MSG_EFFECT, bytes));

    EffectRecord too_long = largest;
    too_long.payload.push_back(0);
    EXPECT_TRUE(refused(too_long));
    // The message form reports nothing and leaves no bare id behind.
    kd_StdoutCapture cap;
    cap.start();
    // A non-null result signals failure.
    EXPECT_NE(pkt_encode_message(MSG_EFFECT, too_long, message), nullptr);
    EXPECT_EQ(cap.stop(), "");
    EXPECT_TRUE(message.empty());
    WeaponAssetMapRecord too_many;
    // 70000 ids at two bytes each, as the {5} vector shows, need 140000 bytes, beyond 16-bit
    // offsets.
    too_many.weapon_ids.assign(70000, 1);
    EXPECT_TRUE(refused(too_many));
    // A string holding a zero byte is refused.
    EXPECT_TRUE(refused(WeaponAssetMapRecord{{1}, {kv_str("a\0b", 3)}}));
    // 2700 characters at 25 bytes make 67500 bytes, over 65535.
    EXPECT_TRUE(refused(sample_world(2700, 0)));
}

TEST_F(KelNetRecords, EffectPayloadsHaveTheirLayoutsAndMinimumLengths) {
    // Compares the first 20 bytes of the shot payload with its five big-endian floats.
    EXPECT_EQ(PKTByteVector(pkt_effect_shot(1.0f, 2.0f, 0.5f, {-1.0f, 0.0f}).data(), 20),
              hex("3F800000 40000000 3F000000 BF800000 00000000"));
    // 258 is 0x0102: a 4-byte big-endian id, then the flag byte.
    EXPECT_EQ(pkt_effect_id_flag(258, 1), (PKTPayload{0, 0, 1, 2, 1}));
    EXPECT_EQ(pkt_effect_value(1.0f), (PKTPayload{0x3F, 0x80, 0, 0}));
    // A 2-byte -2 (FF FE), then two 4-byte values, 30 and 31.
    EXPECT_EQ(pkt_effect_held_weapon(-2, 30, 31), (PKTPayload{0xFF, 0xFE, 0, 0, 0, 30, 0, 0, 0, 31}));

    PKTEffectShot shot;
    ASSERT_TRUE(pkt_read_effect(pkt_effect_shot(1.0f, 2.0f, 0.5f, {-1.0f, 3.0f}), shot));
    EXPECT_EQ(shot, (PKTEffectShot{1.0f, 2.0f, 0.5f, {-1.0f, 3.0f}}));
    PKTEffectIdFlag roof;
    PKTPayload with_tail = pkt_effect_id_flag(77, 0);
    with_tail.push_back(0xEE);  // bytes after the layout are ignored
    ASSERT_TRUE(pkt_read_effect(with_tail, roof));
    EXPECT_EQ(roof, (PKTEffectIdFlag{77, 0}));
    PKTEffectHeldWeapon held;
    ASSERT_TRUE(pkt_read_effect(pkt_effect_held_weapon(3, 4, 5), held));
    EXPECT_EQ(held, (PKTEffectHeldWeapon{3, 4, 5}));
    TextRecord status;
    ASSERT_TRUE(pkt_read_effect(pkt_effect_text("Round 2"), status));
    EXPECT_EQ(status.text, "Round 2");

    // Each reader refuses a payload one byte shorter than its kind needs, and non-finite values.
    PKTEffectPositionFlag touch;
    PKTEffectValue health;
    const PKTPayload nine = pkt_effect_position_flag({1, 2}, 1);
    // Each length below is one short: 8 for the 9-byte position flag, 19 for the shot, 4 for the
    // 5-byte id flag, 3 for the value and 9 for the 10-byte held weapon.
    EXPECT_FALSE(pkt_read_effect(PKTPayload(nine.begin(), nine.end() - 1), touch));
    EXPECT_FALSE(pkt_read_effect(PKTPayload(19, 0), shot));
    EXPECT_FALSE(pkt_read_effect(PKTPayload(4, 0), roof));
    EXPECT_FALSE(pkt_read_effect(PKTPayload(3, 0), health));
    EXPECT_FALSE(pkt_read_effect(PKTPayload(9, 0), held));
    EXPECT_FALSE(pkt_read_effect(PKTPayload{}, status));
    EXPECT_FALSE(pkt_read_effect(pkt_effect_value(std::nanf("")), health));
    // The NaN refusal leaves health at its default.
    EXPECT_EQ(health, PKTEffectValue{});
}

TEST_F(KelNetRecords, DumpNamesEveryField) {
    const kv_str dump = pkt_dump_record(sample_world(1, 0));
    // rfind(..., 0) == 0 checks that the dump starts with this text; hidden=1 comes from character
    // 0, whose index is even.
    EXPECT_EQ(dump.rfind("WorldStateRecord{server_time=1718000000123, view_id=4, characters=[{sim_id=1, hidden=1, "
                         "pose={x=0, y=-3.5, angle=270}",
                         0),
              0u)
        << dump;
    EXPECT_NE(dump.find("heard_positions=[{x=1, y=2}, {x=-300.25, y=80}]"), kv_str::npos) << dump;
}

// Values of 2, 4, 8 and 4 bytes sit at offsets 0, 2, 6 and 14, 18 bytes in all.
TEST(PKTByteVector, HelpersReadAndWriteBigEndian) {
    PKTByteVector v;
    pkt_append_u16(v, 0x0102);
    pkt_append_i32(v, -2);
    pkt_append_i64(v, 0x0A0B0C0D0E0F1011);
    pkt_append_f32(v, 1.0f);
    EXPECT_EQ(v, hex("0102 FFFFFFFE 0A0B0C0D0E0F1011 3F800000"));
    uint16_t u16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f = 0;
    EXPECT_TRUE(v.read_be(0, u16) && v.read_be(2, i32) && v.read_be(6, i64) && v.read_be(14, f));
    EXPECT_EQ(u16, 0x0102);
    EXPECT_EQ(i32, -2);
    EXPECT_EQ(i64, 0x0A0B0C0D0E0F1011);
    EXPECT_EQ(f, 1.0f);
    // Every byte of a read is range-checked.
    EXPECT_FALSE(v.read_be(15, f));
    // An offset near SIZE_MAX must be refused without offset plus size wrapping round to a small
    // value.
    EXPECT_FALSE(v.read_be(SIZE_MAX - 1, u16));

    v.push_front(9);
    EXPECT_EQ(v.pop_front(), 9);
    EXPECT_EQ(v.size(), 18u);
    PKTByteVector empty;
    // pop_front on an empty vector returns 0.
    EXPECT_EQ(empty.pop_front(), 0);
    // reserve_back returns the offset where the new bytes start and lengthens the vector by them.
    const size_t at = empty.reserve_back(3);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(empty.size(), 3u);
}

namespace {

template <class R>
void expect_seeds_decode(const char* fuzzer) {
    // The path is relative, so the test has to run from the directory holding fuzz/seeds.
    const std::filesystem::path dir = std::filesystem::path("fuzz/seeds") / fuzzer;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string bytes = kd_read_file(entry.path().string());
        R record;
        EXPECT_TRUE(pkt_decode_record(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), record))
            << entry.path();
        ++count;
    }
    // An empty directory fails too, so a seed set cannot vanish unnoticed.
    EXPECT_GT(count, 0) << dir;
}

}  // namespace

// The fuzzers start from valid records, so that mutation begins past the envelope checks.
TEST_F(KelNetRecords, FuzzSeedsAreValidRecords) {
    expect_seeds_decode<InputRecord>("fuzz_input_record");
    expect_seeds_decode<WorldStateRecord>("fuzz_world_state_record");
    expect_seeds_decode<AltSpaceRecord>("fuzz_alt_space_record");
    expect_seeds_decode<SubSerialStateRecord>("fuzz_sub_serial_state_record");
    expect_seeds_decode<WeaponAssetMapRecord>("fuzz_weapon_asset_map_record");
    expect_seeds_decode<ProximityCueList>("fuzz_proximity_cue_list");
    expect_seeds_decode<MapIdRecord>("fuzz_map_id_record");
    expect_seeds_decode<TextRecord>("fuzz_text_record");
    expect_seeds_decode<EffectRecord>("fuzz_effect_record");
}
