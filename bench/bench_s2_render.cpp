// The client's per-snapshot work: decoding one MSG_WORLD_STATE of 25 characters and 100 bullets,
// handing it to the world renderer and interpolating one frame, beside a memcpy of the same
// bytes. No window: the null video driver stands in, so only the renderer's own work is counted.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/render_scene.h"
#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"

namespace {

void BM_DecodeWorldStateAndInterpolate(benchmark::State& state) {
    kgl_VideoDriver_Null driver;
    kv_wmgr_set_video_driver(&driver);
    wtree_init();
    pkt_registry_init();
    {
        KelNet_ClientClock clock;
        Sim_WorldRenderer renderer({50, false});
        // A ring of envelopes with moving poses; the server time is stamped after decoding so that
        // the ring can repeat while the clock keeps going forwards.
        std::vector<PKTByteVector> ring;
        for (int i = 0; i < 64; ++i) ring.push_back(kd_bench_world_state_bytes(i));
        const PKTByteVector& first = ring[0];
        int64_t tick = 0;
        WorldStateRecord record;
        for (auto _ : state) {
            ++tick;
            pkt_decode_record(ring[static_cast<size_t>(tick) % ring.size()], record);
            record.server_time = kd_bench_server_time(tick);
            renderer.decode_world_state(std::move(record));
            clock.server_clock_estimate = kd_bench_server_time(tick) + 50 - 8;  // halfway into the last pair
            renderer.frame_update(FIXED_STEP, clock);
            benchmark::DoNotOptimize(renderer.get_snapshots().size());
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(first.size()));
        state.counters["bytes"] = static_cast<double>(first.size());
        state.counters["characters"] = static_cast<double>(renderer.get_characters().size());
        state.counters["bullets"] = static_cast<double>(renderer.get_bullets().size());
    }
    pkt_registry_shutdown();
    wtree_teardown();
    kv_wmgr_set_video_driver(nullptr);
}
BENCHMARK(BM_DecodeWorldStateAndInterpolate)->Unit(benchmark::kMicrosecond);

// Baseline: copying the same envelope.
void BM_MemcpyWorldState(benchmark::State& state) {
    pkt_registry_init();
    const PKTByteVector bytes = kd_bench_world_state_bytes(1);
    pkt_registry_shutdown();
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyWorldState)->Unit(benchmark::kMicrosecond);

}  // namespace
