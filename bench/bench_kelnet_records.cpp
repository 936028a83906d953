// Encoding and decoding one WorldStateRecord of 25 characters and 100 bullets, the record the
// server builds per peer per tick. Compared with memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "libgame/net/kelnet_records.h"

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
