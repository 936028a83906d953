// Encoding and decoding one WorldStateRecord of 25 characters and 100 bullets, the record the
// server builds per peer per tick, in the written format and as a difference from the tick
// before (everybody moving on). Compared with memcpy of the written format's bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "libgame/net/kelnet_records.h"
#include "libgame/net/kelnet_world_delta.h"

namespace {

WorldStateRecord busy_world() {
    pkt_registry_init();
    WorldStateRecord w;
    w.server_time = 1718000000123;
    w.view_id = 4;
    for (int i = 0; i < 25; ++i)
        w.characters.push_back({static_cast<int16_t>(i + 1), i % 2 == 0, {10.0f * i, -3.5f, 270.0f},
                                {55.0f, 45.5f}, static_cast<uint8_t>(i % 3), i % 3 == 0});
    for (int i = 0; i < 100; ++i)
        w.bullets.push_back({int64_t{1} << 40 | i, static_cast<int8_t>(i % 5), {1.5f * i, 2.0f, -45.0f}});
    w.heard_positions = {{1.0f, 2.0f}, {-300.25f, 80.0f}};
    return w;
}

// The busy world `tick` ticks later: characters walk and turn, bullets fly on, ten new ones a
// tick replacing the ten oldest.
WorldStateRecord busy_world_at(int tick) {
    WorldStateRecord w = busy_world();
    w.server_time += 16 * tick;
    for (CharacterRecord& c : w.characters) {
        c.pose.x += 4.0f * tick;
        c.pose.angle = std::fmod(c.pose.angle + 2.0f * tick, 360.0f);
    }
    for (BulletRecord& b : w.bullets) {
        b.bullet_id += 10 * tick;
        b.pose.x += 25.0f * tick;
    }
    return w;
}

// Sixty ticks of differences, decoded (or encoded) in turn; the ends start over after the last.
constexpr int DELTA_TICKS = 60;

std::vector<PKTByteVector> busy_differences() {
    KelNet_WorldDeltaEncoder encoder;
    std::vector<PKTByteVector> messages(DELTA_TICKS);
    for (int t = 0; t < DELTA_TICKS; ++t) encoder.encode(busy_world_at(t), messages[t]);
    return messages;
}

void BM_WorldDeltaEncode(benchmark::State& state) {
    std::vector<WorldStateRecord> worlds;
    for (int t = 0; t < DELTA_TICKS; ++t) worlds.push_back(busy_world_at(t));
    auto encoder = std::make_unique<KelNet_WorldDeltaEncoder>();
    PKTByteVector out;
    size_t bytes = 0, t = 0;
    for (auto _ : state) {
        if (t == DELTA_TICKS) {
            t = 0;
            encoder = std::make_unique<KelNet_WorldDeltaEncoder>();
        }
        encoder->encode(worlds[t++], out);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_per_record"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WorldDeltaEncode);

void BM_WorldDeltaDecode(benchmark::State& state) {
    const std::vector<PKTByteVector> messages = busy_differences();
    auto decoder = std::make_unique<KelNet_WorldDeltaDecoder>();
    size_t t = 0;
    for (auto _ : state) {
        if (t == DELTA_TICKS) {
            t = 0;
            decoder = std::make_unique<KelNet_WorldDeltaDecoder>();
        }
        WorldStateRecord decoded;
        const PKTByteVector& m = messages[t++];
        const char* refusal = decoder->decode(m.data() + 1, m.size() - 1, decoded);
        benchmark::DoNotOptimize(refusal);
        benchmark::DoNotOptimize(decoded.bullets.data());
    }
}
BENCHMARK(BM_WorldDeltaDecode);

void BM_WorldStateEncode(benchmark::State& state) {
    const WorldStateRecord world = busy_world();
    size_t bytes = 0;
    for (auto _ : state) {
        PKTByteVector out = pkt_encode_record(world);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes_per_record"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WorldStateEncode);

void BM_WorldStateDecode(benchmark::State& state) {
    const PKTByteVector bytes = pkt_encode_record(busy_world());
    for (auto _ : state) {
        WorldStateRecord decoded;
        const bool ok = pkt_decode_record(bytes, decoded);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(decoded.bullets.data());
    }
    state.counters["bytes_per_record"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WorldStateDecode);

// The floor: copying the encoded record's bytes into a fresh buffer.
void BM_MemcpySameBytes(benchmark::State& state) {
    const PKTByteVector bytes = pkt_encode_record(busy_world());
    for (auto _ : state) {
        PKTByteVector copy;
        copy.append(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["bytes_per_record"] = static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
