// World states as differences: a client that asks for them at connect (MSG_DELTA_REQUEST, answered
// once with MSG_DELTA_ACCEPT; kelnet_msg.h) receives each world state as MSG_WORLD_DELTA, coded against the two
// it received before. World states travel reliably and in order on both transports, so the last
// ones sent are the ones the client holds.
//
// What is coded is the world state after quantisation: positions to 1/16 of a world unit, angles
// to 1/32 of a degree and aim points to 1/4 of a percent of the window; everything else (ids, flags, times, the alternative-space block)
// exactly. A field is predicted from the same record in the two states before (a straight line
// through both, or the last value when only one holds the record); what matches its prediction
// costs nothing, the rest is written as a variable-length integer. Records entering or leaving
// the lists are listed exactly, in the order the full format would have them.
//
// Body of MSG_WORLD_DELTA (format 1, agreed at connect):
//   u8 sequence number, counting from 1 modulo 256 (the first is coded against the empty state,
//   each one after against the one before) | u8 flags (1: view id follows, 2: alternative-space block follows, 4: heard positions follow)
//   | zigzag server time minus the base's | [zigzag view id] | characters | bullets
//   | [varint length, bytes] | [varint count, zigzag x and y per position]
// A list: varint count | u8 id form (0: the base's ids; 1: the base's, some dropped (a bitmap of
// those kept), then varint new ones; 2: every id) with their zigzag differences from the id before
// | a bitmap of the records that differ from their prediction | per such record a u8 mask of its
// fields and the fields it names.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"

inline constexpr float KELNET_DELTA_POSITION_STEPS = 16.0f;  // per world unit
inline constexpr float KELNET_DELTA_ANGLE_STEPS = 32.0f;     // per degree
// Aim points are percentages of the viewer's window, which set how far an arm reaches.
inline constexpr float KELNET_DELTA_AIM_STEPS = 4.0f;        // per percent
// More heard positions than this are refused by the decoder (the full format carries fewer); the
// character and bullet lists are bounded by what a client draws, KELNET_WORLD_MAX_CHARACTERS and
// KELNET_WORLD_MAX_BULLETS.
inline constexpr size_t KELNET_DELTA_MAX_HEARD = 8192;

// The world state as a client in the difference mode receives it.
void kelnet_quantise_world_state(WorldStateRecord& state);

// Record ids to their index in a list: the ids sorted, searched by halving, over storage that is
// kept from one state to the next, so that indexing a state allocates nothing once the lists
// stopped growing. Ids come from the server: a hash of them could be made to collide, a search
// costs the same whatever they are.
class KelNet_IdIndex {
public:
    static constexpr uint32_t NONE = UINT32_MAX;
    // The first record of each id is the one found.
    template <class Records, class IdOf>
    void build(const Records& records, IdOf id_of) {
        _entries.resize(records.size());
        for (size_t i = 0; i < records.size(); ++i) _entries[i] = {id_of(records[i]), static_cast<uint32_t>(i)};
        // Lists mostly come in id order already.
        if (!std::is_sorted(_entries.begin(), _entries.end())) std::sort(_entries.begin(), _entries.end());
        _comparisons = 0;
    }
    uint32_t find(int64_t id) const {
        const auto at = std::lower_bound(_entries.begin(), _entries.end(), id, [this](const Entry& e, int64_t v) {
            ++_comparisons;
            return e.first < v;
        });
        return at != _entries.end() && at->first == id ? at->second : NONE;
    }
    // Ids compared by find since the index was built: what bounds a lookup's cost, for tests.
    uint64_t comparisons() const { return _comparisons; }

private:
    using Entry = std::pair<int64_t, uint32_t>;
    std::vector<Entry> _entries;
    mutable uint64_t _comparisons = 0;
};

// The last two world states of one connection, on both ends alike, and room for the next.
class KelNet_DeltaHistory {
public:
    // Quantised fields of a character (x, y, angle, aim x, aim y) and of a bullet (x, y, angle).
    using CharacterQuanta = std::array<int64_t, 5>;
    using BulletQuanta = std::array<int64_t, 3>;
    struct State {
        WorldStateRecord record;                        // quantised
        std::vector<CharacterQuanta> character_quanta;  // by index
        std::vector<BulletQuanta> bullet_quanta;
        KelNet_IdIndex character_at;  // sim id -> index
        KelNet_IdIndex bullet_at;     // bullet id -> index
    };

    uint32_t sequence() const { return _sequence; }
    // Null when there is none.
    const State* base() const { return _count > 0 ? &_states[_newest] : nullptr; }
    const State* base2() const { return _count > 1 ? &_states[(_newest + 2) % 3] : nullptr; }
    // The state to fill next (its record and quanta): neither of the two above, and holding the
    // storage of an older one.
    State& next() { return _states[(_newest + 1) % 3]; }
    // The filled state becomes the base.
    void commit(uint32_t sequence);

private:
    std::array<State, 3> _states;
    size_t _newest = 2;
    size_t _count = 0;
    uint32_t _sequence = 0;
};

class KelNet_WorldDeltaEncoder {
public:
    // MSG_WORLD_DELTA for the quantised state into `out` (cleared first).
    void encode(const WorldStateRecord& state, PKTByteVector& out);

private:
    KelNet_DeltaHistory _history;
};

class KelNet_WorldDeltaDecoder {
public:
    // Decodes a MSG_WORLD_DELTA body into `out`. Null on success; otherwise why the difference
    // was refused (malformed, or coded against a state this decoder does not hold), and the
    // connection is to be closed: nothing after it could be decoded either.
    const char* decode(const uint8_t* data, size_t size, WorldStateRecord& out);
    // The states it holds, for tests.
    const KelNet_DeltaHistory& history() const { return _history; }

private:
    KelNet_DeltaHistory _history;
};
