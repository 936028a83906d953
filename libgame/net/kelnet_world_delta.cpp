/*
 * Encodes each world state as a difference against the last one or two states that both ends hold,
 * and decodes it back. Floats are first rounded to fixed steps (quanta), so the encoder's stored
 * copy matches exactly what the decoder rebuilds. For each record list, ids are sent as kept flags
 * or wrapping differences. After the ids come only the quanta that differ from a prediction, which
 * is a linear extrapolation from two states or a copy of one, along with flags for the records
 * that changed. The coding structs plug list-specific fields into shared templates, and each side
 * commits every accepted message to a three-slot history, so both must see the same messages in
 * order.
 */
#include "libgame/net/kelnet_world_delta.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <vector>

namespace {

using State = KelNet_DeltaHistory::State;

// Quantised values stay within 2^24 steps, where every one of them is an exact float.
constexpr int64_t QUANTUM_LIMIT = int64_t{1} << 24;

// Header flag bits, each marking a field that differs from the base and therefore follows in the
// message; decode refuses any other bit.
constexpr uint8_t FLAG_VIEW_ID = 1;
constexpr uint8_t FLAG_ALT_SPACE = 2;
constexpr uint8_t FLAG_HEARD = 4;

// Form of a list's id section, the byte written right after its record count.
constexpr uint8_t IDS_SAME = 0;
constexpr uint8_t IDS_KEPT_AND_NEW = 1;
constexpr uint8_t IDS_ALL = 2;

// Rounds to the nearest integer, halves to even, as the default rounding mode does for the sum:
// adding 1.5 x 2^52 leaves no bits below the units. Far cheaper than the library's call.
double round_to_integer(double x) {
    constexpr double SHIFTER = 6755399441055744.0;
    return (x + SHIFTER) - SHIFTER;
}

// Scaled value rounded to whole steps after clamping to ±2^24, which also keeps the sum in
// round_to_integer exact; NaN yields 0 and infinities yield the limit. Example: 1.26 at 10 steps
// gives 12.6, so 13.
int32_t quantum(float value, float steps) {
    const double scaled = static_cast<double>(value) * steps;
    if (std::isnan(scaled)) return 0;
    const double limit = static_cast<double>(QUANTUM_LIMIT);
    return static_cast<int32_t>(round_to_integer(std::clamp(scaled, -limit, limit)));
}

// q is at most 2^24 in size on every path here, so it converts to float exactly before the
// division.
float from_quantum(int64_t q, float steps) { return static_cast<float>(q) / steps; }

void quantise(float& value, float steps) { value = from_quantum(quantum(value, steps), steps); }

void quantise_positions(std::vector<Vec2Record>& positions) {
    for (Vec2Record& p : positions) {
        quantise(p.x, KELNET_DELTA_POSITION_STEPS);
        quantise(p.y, KELNET_DELTA_POSITION_STEPS);
    }
}

// ---- writing ----

class Writer {
public:
    explicit Writer(PKTByteVector& out) : _out(out) {}
    void byte(uint8_t b) { _out.push_back(b); }
    void varint(uint64_t v) { pkt_append_varint(_out, v); }
    void signed_varint(int64_t v) { pkt_append_signed_varint(_out, v); }
    // A zeroed bitmap of `bits` bits; returns the index of its first byte.
    size_t bitmap(size_t bits) {
        // Returns an index rather than a pointer, which stays meaningful as later writes grow the
        // buffer; bits are set only after the records behind them are examined. Example: 10 bits
        // take 2 bytes.
        const size_t at = _out.reserve_back((bits + 7) / 8);
        std::fill(_out.data() + at, _out.data() + _out.size(), uint8_t{0});
        return at;
    }
    // Bit i lives in byte i/8 at position i%8, lowest first, the order Reader::bit reads. Example:
    // bit 10 is 0x04 of the second byte.
    void set_bit(size_t bitmap_at, size_t bit) { _out[bitmap_at + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
    void bytes(const std::vector<uint8_t>& b) { _out.append(b.data(), b.size()); }

private:
    PKTByteVector& _out;
};

// ---- reading ----

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : _in(data, size) {}
    bool byte(uint8_t& b) { return _in.read(b); }
    bool varint(uint64_t& v) { return _in.read_varint(v); }
    bool signed_varint(int64_t& v) { return _in.read_signed_varint(v); }
    // A count no larger than `limit`.
    bool count(size_t& n, size_t limit) {
        uint64_t v = 0;
        // Refuses a count above limit, so callers can resize with it straight away.
        if (!varint(v) || v > limit) return false;
        n = static_cast<size_t>(v);
        return true;
    }
    // Callers treat a null result as a malformed message.
    const uint8_t* bitmap(size_t bits) { return _in.take((bits + 7) / 8); }
    static bool bit(const uint8_t* bitmap, size_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; }
    const uint8_t* take(size_t n) { return _in.take(n); }
    bool at_end() const { return _in.remaining() == 0; }

private:
    PKTReader _in;
};

// ---- the two record types of the lists ----

struct CharacterCoding {
    using Record = CharacterRecord;
    using Id = int16_t;
    // The other mask bits hold exact fields, sent as toggles or bytes rather than residuals; all
    // eight bits are used, so MASK_BITS allows every one.
    static constexpr size_t QUANTISED = 5;  // x, y, angle, aim x, aim y: mask bits 1 to 5
    static constexpr uint8_t MASK_BITS = 0xFF;
    static constexpr size_t MAX_RECORDS = KELNET_WORLD_MAX_CHARACTERS;

    static const std::vector<Record>& list(const WorldStateRecord& w) { return w.characters; }
    static std::vector<Record>& list(WorldStateRecord& w) { return w.characters; }
    static const KelNet_IdIndex& index(const State& s) { return s.character_at; }
    static const std::vector<KelNet_DeltaHistory::CharacterQuanta>& quanta_of(const State& s) {
        return s.character_quanta;
    }
    static std::vector<KelNet_DeltaHistory::CharacterQuanta>& quanta_of(State& s) { return s.character_quanta; }
    static Id id(const Record& r) { return r.sim_id; }
    static void set_id(Record& r, Id id) { r.sim_id = id; }
    // Ids arrive as 64-bit sums, so values outside int16 are refused rather than truncated.
    static bool id_from(int64_t value, Id& id) {
        if (value < INT16_MIN || value > INT16_MAX) return false;
        id = static_cast<Id>(value);
        return true;
    }
    static std::array<int64_t, QUANTISED> quanta(const Record& r) {
        return {quantum(r.pose.x, KELNET_DELTA_POSITION_STEPS), quantum(r.pose.y, KELNET_DELTA_POSITION_STEPS),
                quantum(r.pose.angle, KELNET_DELTA_ANGLE_STEPS), quantum(r.aim_point.x, KELNET_DELTA_AIM_STEPS),
                quantum(r.aim_point.y, KELNET_DELTA_AIM_STEPS)};
    }
    static void set_quanta(Record& r, const std::array<int64_t, QUANTISED>& q) {
        r.pose.x = from_quantum(q[0], KELNET_DELTA_POSITION_STEPS);
        r.pose.y = from_quantum(q[1], KELNET_DELTA_POSITION_STEPS);
        r.pose.angle = from_quantum(q[2], KELNET_DELTA_ANGLE_STEPS);
        r.aim_point.x = from_quantum(q[3], KELNET_DELTA_AIM_STEPS);
        r.aim_point.y = from_quantum(q[4], KELNET_DELTA_AIM_STEPS);
    }
    // Mask bit 0: hidden toggled; bit 6: lean follows; bit 7: running toggled.
    static uint8_t exact_mask(const Record& r, const Record& predicted) {
        // hidden and running are booleans, so a set bit alone flips them; only lean needs a byte
        // after the residuals.
        return static_cast<uint8_t>((r.hidden != predicted.hidden ? 1 : 0) | (r.lean != predicted.lean ? 0x40 : 0) |
                                    (r.running != predicted.running ? 0x80 : 0));
    }
    static void write_exact_after(Writer& w, const Record& r, uint8_t mask) {
        if (mask & 0x40) w.byte(r.lean);
    }
    // r already holds the prediction, so the toggles flip the base's values; the lean byte is read
    // last, where write_exact_after put it.
    static bool read_exact_after(Reader& in, Record& r, uint8_t mask) {
        if (mask & 1) r.hidden = !r.hidden;
        if (mask & 0x80) r.running = !r.running;
        return !(mask & 0x40) || in.byte(r.lean);
    }
};

// Same scheme for bullets: three quanta, and mask bits above 0x0F are refused because only four
// are defined.
struct BulletCoding {
    using Record = BulletRecord;
    using Id = int64_t;
    static constexpr size_t QUANTISED = 3;  // x, y, angle: mask bits 1 to 3
    static constexpr uint8_t MASK_BITS = 0x0F;
    static constexpr size_t MAX_RECORDS = KELNET_WORLD_MAX_BULLETS;

    static const std::vector<Record>& list(const WorldStateRecord& w) { return w.bullets; }
    static std::vector<Record>& list(WorldStateRecord& w) { return w.bullets; }
    static const KelNet_IdIndex& index(const State& s) { return s.bullet_at; }
    static const std::vector<KelNet_DeltaHistory::BulletQuanta>& quanta_of(const State& s) { return s.bullet_quanta; }
    static std::vector<KelNet_DeltaHistory::BulletQuanta>& quanta_of(State& s) { return s.bullet_quanta; }
    static Id id(const Record& r) { return r.bullet_id; }
    static void set_id(Record& r, Id id) { r.bullet_id = id; }
    // Bullet ids use the full 64-bit range, so every sum is accepted.
    static bool id_from(int64_t value, Id& id) {
        id = value;
        return true;
    }
    static std::array<int64_t, QUANTISED> quanta(const Record& r) {
        return {quantum(r.pose.x, KELNET_DELTA_POSITION_STEPS), quantum(r.pose.y, KELNET_DELTA_POSITION_STEPS),
                quantum(r.pose.angle, KELNET_DELTA_ANGLE_STEPS)};
    }
    static void set_quanta(Record& r, const std::array<int64_t, QUANTISED>& q) {
        r.pose.x = from_quantum(q[0], KELNET_DELTA_POSITION_STEPS);
        r.pose.y = from_quantum(q[1], KELNET_DELTA_POSITION_STEPS);
        r.pose.angle = from_quantum(q[2], KELNET_DELTA_ANGLE_STEPS);
    }
    // Mask bit 0: the type follows.
    static uint8_t exact_mask(const Record& r, const Record& predicted) { return r.type != predicted.type ? 1 : 0; }
    static void write_exact_after(Writer& w, const Record& r, uint8_t mask) {
        if (mask & 1) w.byte(static_cast<uint8_t>(r.type));
    }
    static bool read_exact_after(Reader& in, Record& r, uint8_t mask) {
        if (!(mask & 1)) return true;
        uint8_t type = 0;
        if (!in.byte(type)) return false;
        r.type = static_cast<int8_t>(type);
        return true;
    }
};

// Ids travel as differences from the one before, in wrapping 64-bit arithmetic.
int64_t id_step(int64_t id, int64_t previous) {
    // Example: previous 9 and id 12 give 3, and id_after(9, 3) gives 12 back; unsigned arithmetic
    // lets steps across the int64 limits wrap instead of overflowing.
    return static_cast<int64_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(previous));
}
int64_t id_after(int64_t previous, int64_t step) {
    return static_cast<int64_t>(static_cast<uint64_t>(previous) + static_cast<uint64_t>(step));
}

// Where the record of this id stands in a state (NONE when it is not there, or there is no
// state). Lists mostly keep their order from one state to the next, so the place after the last
// record found is tried first. Both ends walk the same lists the same way, so they find the same
// record even where an id stands twice.
template <class C>
uint32_t index_in(const State* state, typename C::Id id, uint32_t& hint) {
    // With no state there is nothing to predict from; NONE makes the record count as new.
    if (!state) return KelNet_IdIndex::NONE;
    const auto& records = C::list(state->record);
    // Example: with base ids [4, 7, 9], hint 1 and id 7 match without a search; the hint becomes
    // 2, ready for 9.
    const uint32_t at = hint < records.size() && C::id(records[hint]) == id ? hint : C::index(*state).find(id);
    if (at != KelNet_IdIndex::NONE) hint = at + 1;
    return at;
}

// Places where the next record is looked for first, in the base and in the state before it.
struct Hints {
    // A record's place can differ between base and base2, so each keeps its own hint; each list
    // pass starts a fresh pair.
    uint32_t base = 0, base2 = 0;
};

// What the decoder would hold for a record before reading its changes: the exact fields of
// the base's record (defaults for a new one) and the predicted quanta.
template <class C>
typename C::Record prediction(typename C::Id id, const State* base, const State* base2, Hints& hints,
                              std::array<int64_t, C::QUANTISED>& quanta) {
    const uint32_t b = index_in<C>(base, id, hints.base);
    // Exact fields come whole from the base's record, so only changes to them travel.
    typename C::Record predicted = b != KelNet_IdIndex::NONE ? C::list(base->record)[b] : typename C::Record{};
    C::set_id(predicted, id);
    if (b == KelNet_IdIndex::NONE) {
        // A new record predicts zero for every quantum, so its full values travel as residuals.
        quanta.fill(0);
        return predicted;
    }
    // When only the base holds the record, the prediction is the base's quanta unchanged.
    quanta = C::quanta_of(*base)[b];
    const uint32_t b2 = index_in<C>(base2, id, hints.base2);
    if (b2 == KelNet_IdIndex::NONE) return predicted;
    const auto& before = C::quanta_of(*base2)[b2];
    // Linear extrapolation: x quanta of 100 in base2 and 110 in base predict 120. With both within
    // ±2^24, the result stays within three limits.
    for (size_t i = 0; i < C::QUANTISED; ++i) quanta[i] = 2 * quanta[i] - before[i];
    return predicted;
}

// The quanta of every record of a list, and the record's floats set to them.
template <class C>
void quantise_list(State& s) {
    // Run on the encoder's fresh state before it is written; the stored quanta are what the next
    // two encodes predict from, matching what read_list stores on the decoder.
    auto& records = C::list(s.record);
    auto& quanta = C::quanta_of(s);
    quanta.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        quanta[i] = C::quanta(records[i]);
        C::set_quanta(records[i], quanta[i]);
    }
}

template <class C>
void write_list(Writer& w, const State& next, const State* base, const State* base2) {
    const auto& records = C::list(next.record);
    const auto* base_records = base ? &C::list(base->record) : nullptr;
    // The count comes first, then the id form, the ids, the changed bitmap and the per-record
    // changes, in the order read_list reads them.
    w.varint(records.size());

    // Ids: the base's again, the base's with some dropped and new ones after, or all of them.
    const bool same = base_records && base_records->size() == records.size() &&
                      std::equal(records.begin(), records.end(), base_records->begin(),
                                 [](const auto& a, const auto& b) { return C::id(a) == C::id(b); });
    int64_t previous = 0;
    size_t first_listed = 0;
    if (same) {
        w.byte(IDS_SAME);
        first_listed = records.size();
    } else if (base_records) {
        w.byte(IDS_KEPT_AND_NEW);
        const size_t kept_at = w.bitmap(base_records->size());
        // Greedy match: each base record whose id equals the next unmatched record is marked kept.
        // Example: base [4, 7, 9] and next [4, 9, 12] mark bits 0 and 2, leaving 12 to list as a
        // step of 3 after 9. Records listed by id still get the base's prediction if the base
        // holds them.
        for (size_t i = 0; i < base_records->size() && first_listed < records.size(); ++i) {
            if (C::id((*base_records)[i]) != C::id(records[first_listed])) continue;
            w.set_bit(kept_at, i);
            previous = C::id(records[first_listed++]);
        }
        // The number of records listed after the kept ones, which the decoder checks against the
        // count.
        w.varint(records.size() - first_listed);
    } else {
        w.byte(IDS_ALL);
    }
    // Listed ids continue from the last kept id, or from 0, so ascending ids cost small steps.
    for (size_t i = first_listed; i < records.size(); ++i) {
        w.signed_varint(id_step(C::id(records[i]), previous));
        previous = C::id(records[i]);
    }

    // One bit per record, set only for records that send a mask; it is reserved ahead of those
    // masks.
    const size_t changed_at = w.bitmap(records.size());
    std::array<int64_t, C::QUANTISED> predicted_quanta{};
    Hints hints;
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const auto predicted = prediction<C>(C::id(r), base, base2, hints, predicted_quanta);
        const auto& quanta = C::quanta_of(next)[i];
        // Quantum f differing from its prediction sets mask bit f+1, which leaves bit 0 and the
        // top bits for exact fields.
        uint8_t mask = C::exact_mask(r, predicted);
        for (size_t f = 0; f < C::QUANTISED; ++f)
            if (quanta[f] != predicted_quanta[f]) mask |= static_cast<uint8_t>(2u << f);
        // A record that matches its prediction costs only its clear bit.
        if (mask == 0) continue;
        w.set_bit(changed_at, i);
        w.byte(mask);
        for (size_t f = 0; f < C::QUANTISED; ++f)
            if (mask & (2u << f)) w.signed_varint(quanta[f] - predicted_quanta[f]);
        C::write_exact_after(w, r, mask);
    }
}

template <class C>
bool read_list(Reader& in, State& next, const State* base, const State* base2) {
    auto& records = C::list(next.record);
    auto& all_quanta = C::quanta_of(next);
    const auto* base_records = base ? &C::list(base->record) : nullptr;
    size_t count = 0;
    uint8_t form = 0;
    // The count is bounded before the resizes below, so the lists never grow past MAX_RECORDS.
    if (!in.count(count, C::MAX_RECORDS) || !in.byte(form)) return false;
    records.resize(count);
    all_quanta.resize(count);

    int64_t previous = 0;
    size_t first_listed = 0;
    if (form == IDS_SAME) {
        // Without a base of the same length, these ids cannot be rebuilt.
        if (!base_records || base_records->size() != count) return false;
        for (size_t i = 0; i < count; ++i) C::set_id(records[i], C::id((*base_records)[i]));
        first_listed = count;
    } else if (form == IDS_KEPT_AND_NEW) {
        if (!base_records) return false;
        const uint8_t* kept = in.bitmap(base_records->size());
        if (!kept) return false;
        for (size_t i = 0; i < base_records->size(); ++i) {
            if (!Reader::bit(kept, i)) continue;
            // More kept bits than records are refused.
            if (first_listed == count) return false;
            previous = C::id((*base_records)[i]);
            C::set_id(records[first_listed++], static_cast<typename C::Id>(previous));
        }
        size_t added = 0;
        // Kept plus listed must equal the count, as the writer produced it.
        if (!in.count(added, C::MAX_RECORDS) || first_listed + added != count) return false;
    } else if (form != IDS_ALL) {
        return false;
    }
    for (size_t i = first_listed; i < count; ++i) {
        int64_t step = 0;
        typename C::Id id{};
        // Character ids outside int16 are refused here.
        if (!in.signed_varint(step) || !C::id_from(id_after(previous, step), id)) return false;
        C::set_id(records[i], id);
        previous = id;
    }

    const uint8_t* changed = in.bitmap(count);
    if (!changed) return false;
    std::array<int64_t, C::QUANTISED> quanta{};
    Hints hints;
    for (size_t i = 0; i < count; ++i) {
        auto& r = records[i];
        // Overwrites the record with its prediction, id and exact fields included, before any
        // changes apply; quanta now holds the predicted values.
        r = prediction<C>(C::id(r), base, base2, hints, quanta);
        if (Reader::bit(changed, i)) {
            uint8_t mask = 0;
            // A set changed bit with a zero mask is refused, since the writer never sends one;
            // bits outside MASK_BITS are refused too.
            if (!in.byte(mask) || mask == 0) return false;
            if ((mask & ~C::MASK_BITS) != 0) return false;
            for (size_t f = 0; f < C::QUANTISED; ++f) {
                if (!(mask & (2u << f))) continue;
                // A prediction lies within three limits of zero, so a sound residual within four.
                int64_t residual = 0;
                if (!in.signed_varint(residual) || residual > 4 * QUANTUM_LIMIT || residual < -4 * QUANTUM_LIMIT)
                    return false;
                quanta[f] += residual;
            }
            if (!C::read_exact_after(in, r, mask)) return false;
        }
        // Every quantum, extrapolated or corrected, must end within ±2^24, the encoder's own
        // range; an extrapolation left uncorrected can fall outside it.
        for (const int64_t q : quanta)
            if (q > QUANTUM_LIMIT || q < -QUANTUM_LIMIT) return false;
        C::set_quanta(r, quanta);
        // Stored so that the next two decodes predict from the same quanta the encoder kept.
        all_quanta[i] = quanta;
    }
    return true;
}

}  // namespace

// Rounds a state's floats the way encode stores them, without touching any history.
void kelnet_quantise_world_state(WorldStateRecord& state) {
    for (CharacterRecord& c : state.characters) CharacterCoding::set_quanta(c, CharacterCoding::quanta(c));
    for (BulletRecord& b : state.bullets) BulletCoding::set_quanta(b, BulletCoding::quanta(b));
    quantise_positions(state.heard_positions);
}

void KelNet_DeltaHistory::commit(uint32_t sequence) {
    // _newest moves on one slot, wrapping from 2 to 0.
    _newest = (_newest + 1) % 3;
    State& s = _states[_newest];
    // Indexes are built only now, once the records are final, so later index_in lookups find them.
    s.character_at.build(s.record.characters, CharacterCoding::id);
    s.bullet_at.build(s.record.bullets, BulletCoding::id);
    // _count stops at 2, the number of past states a prediction can use.
    _count = std::min<size_t>(_count + 1, 2);
    // The full sequence is kept, though only its low byte travels.
    _sequence = sequence;
}

void KelNet_WorldDeltaEncoder::encode(const WorldStateRecord& state, PKTByteVector& out) {
    const State* base = _history.base();
    const State* base2 = _history.base2();
    State& next = _history.next();
    // The caller's state is copied into the history and quantised there, so the input stays as it
    // was and the kept copy matches what the decoder rebuilds.
    next.record = state;
    quantise_list<CharacterCoding>(next);
    quantise_list<BulletCoding>(next);
    quantise_positions(next.record.heard_positions);
    const WorldStateRecord& now = next.record;
    const WorldStateRecord empty;
    // With no base, every field is compared against a default state.
    const WorldStateRecord& before = base ? base->record : empty;

    out.clear();
    Writer w(out);
    w.byte(MSG_WORLD_DELTA);
    const uint32_t sequence = _history.sequence() + 1;
    // Only the low byte travels: sequence 256 is written as 0, and the decoder compares the same
    // byte.
    w.byte(static_cast<uint8_t>(sequence));
    // Flags compare values that are already quantised, so heard positions that differ only below a
    // step are not resent.
    const uint8_t flags = static_cast<uint8_t>((now.view_id != before.view_id ? FLAG_VIEW_ID : 0) |
                                               (now.alt_space_block != before.alt_space_block ? FLAG_ALT_SPACE : 0) |
                                               (now.heard_positions != before.heard_positions ? FLAG_HEARD : 0));
    w.byte(flags);
    // Server time travels as a wrapping difference, like ids.
    w.signed_varint(id_step(now.server_time, before.server_time));
    if (flags & FLAG_VIEW_ID) w.signed_varint(now.view_id);
    write_list<CharacterCoding>(w, next, base, base2);
    write_list<BulletCoding>(w, next, base, base2);
    if (flags & FLAG_ALT_SPACE) {
        w.varint(now.alt_space_block.size());
        w.bytes(now.alt_space_block);
    }
    if (flags & FLAG_HEARD) {
        w.varint(now.heard_positions.size());
        for (const Vec2Record& p : now.heard_positions) {
            // Heard positions are sent whole as quanta, not against a prediction.
            w.signed_varint(quantum(p.x, KELNET_DELTA_POSITION_STEPS));
            w.signed_varint(quantum(p.y, KELNET_DELTA_POSITION_STEPS));
        }
    }
    // Committed only after the whole message is written.
    _history.commit(sequence);
}

// Returns null on success or a reason text otherwise; reading starts at the sequence byte, one
// byte past the message type that encode writes first.
const char* KelNet_WorldDeltaDecoder::decode(const uint8_t* data, size_t size, WorldStateRecord& out) {
    Reader in(data, size);
    uint8_t flags = 0, sequence_byte = 0;
    if (!in.byte(sequence_byte)) return "malformed difference";
    // Each difference is coded against the one before it: any other number means one is missing
    // (or came twice). A first one is numbered 1 whatever the stream's age.
    const uint32_t sequence = _history.sequence() + 1;
    if (sequence_byte != static_cast<uint8_t>(sequence))
        return "a difference against a world state this client does not hold";
    const State* base = _history.base();
    const State* base2 = _history.base2();
    const WorldStateRecord empty;
    // Fields whose flag is clear are copied from the base, or from a default state when there is
    // none.
    const WorldStateRecord& before = base ? base->record : empty;

    State& next = _history.next();
    WorldStateRecord& state = next.record;
    int64_t time_step = 0;
    // Flags outside the three defined bits are refused.
    if (!in.byte(flags) || flags > (FLAG_VIEW_ID | FLAG_ALT_SPACE | FLAG_HEARD) || !in.signed_varint(time_step))
        return "malformed difference";
    state.server_time = id_after(before.server_time, time_step);
    state.view_id = before.view_id;
    if (flags & FLAG_VIEW_ID) {
        int64_t view = 0;
        if (!in.signed_varint(view) || !CharacterCoding::id_from(view, state.view_id)) return "malformed difference";
    }
    if (!read_list<CharacterCoding>(in, next, base, base2) || !read_list<BulletCoding>(in, next, base, base2))
        return "malformed difference";
    state.alt_space_block = before.alt_space_block;
    if (flags & FLAG_ALT_SPACE) {
        size_t length = 0;
        const uint8_t* bytes = nullptr;
        // The length is bounded by the packet size before the bytes are taken.
        if (!in.count(length, KELNET_MAX_PACKET) || !(bytes = in.take(length))) return "malformed difference";
        state.alt_space_block.assign(bytes, bytes + length);
    }
    state.heard_positions = before.heard_positions;
    if (flags & FLAG_HEARD) {
        size_t count = 0;
        // The count is bounded before the resize, and each position is checked against ±2^24 as it
        // is read.
        if (!in.count(count, KELNET_DELTA_MAX_HEARD)) return "malformed difference";
        state.heard_positions.resize(count);
        for (Vec2Record& p : state.heard_positions) {
            int64_t x = 0, y = 0;
            if (!in.signed_varint(x) || !in.signed_varint(y) || x > QUANTUM_LIMIT || x < -QUANTUM_LIMIT ||
                y > QUANTUM_LIMIT || y < -QUANTUM_LIMIT)
                return "malformed difference";
            p = {from_quantum(x, KELNET_DELTA_POSITION_STEPS), from_quantum(y, KELNET_DELTA_POSITION_STEPS)};
        }
    }
    // Trailing bytes make the whole message malformed; every failure returns before commit, so the
    // sequence stays where it was.
    if (!in.at_end()) return "malformed difference";
    _history.commit(sequence);
    // out receives a copy only once the difference is fully accepted.
    out = state;
    return nullptr;
}
