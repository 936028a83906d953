// Reading the shipped arena map and every shipped weapon document into their records, beside
// parsing the same documents' bytes alone: the readers should cost a fraction of the parse.
// Runs from the repository root (cfg/ must be there).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/sim2/s2_weapon_config.h"

namespace {

// Print hook that drops every message, so the weapon reader's per-clip announcements don't write
// to the benchmark output or take time there.
void discard(const kv_str&, uint64_t) {}

// Reads the whole file as raw bytes. A missing file gives an empty string, not an error; the
// reader benchmarks catch that through is_loaded on the parsed document.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every call parses the text again. The BM_Parse benchmarks therefore time a full load per
// iteration, while the reader benchmarks call this once, before their loop.
kv_XCFG parsed(const std::string& text) {
    kv_XCFG cfg;
    cfg._load_text(text.data(), text.size());
    return cfg;
}

void BM_ParseMapDocument(benchmark::State& state) {
    const std::string text = read_text("cfg/m_unnamed04.xcf");
    for (auto _ : state) benchmark::DoNotOptimize(parsed(text).is_loaded());
    // All four benchmarks report throughput against the document's text size, so parse and read
    // rates compare directly in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMapDocument);

void BM_ReadMapConfig(benchmark::State& state) {
    const std::string text = read_text("cfg/m_unnamed04.xcf");
    const kv_XCFG cfg = parsed(text);
    // The document is parsed once, outside the loop, so the loop times only the record reader.
    if (!cfg.is_loaded()) state.SkipWithError("cfg/m_unnamed04.xcf did not load (run from the repository root)");
    for (auto _ : state) benchmark::DoNotOptimize(KD_MapConfig::from_xcfg(cfg).prefabs.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadMapConfig);

void BM_ReadWeaponConfig(benchmark::State& state) {
    kv_set_print_hook(discard);  // the reader announces each clip
    const std::string text = read_text("cfg/w_shotgun.xcf");
    const kv_XCFG cfg = parsed(text);
    if (!cfg.is_loaded()) state.SkipWithError("cfg/w_shotgun.xcf did not load (run from the repository root)");
    for (auto _ : state) benchmark::DoNotOptimize(Sim_WeaponConfig::from_xcfg(cfg).stats.magazine_size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // Clears the hook after the run so later benchmarks print as usual.
    kv_set_print_hook(nullptr);
}
BENCHMARK(BM_ReadWeaponConfig);

void BM_ParseWeaponDocument(benchmark::State& state) {
    const std::string text = read_text("cfg/w_shotgun.xcf");
    for (auto _ : state) benchmark::DoNotOptimize(parsed(text).is_loaded());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWeaponDocument);

}  // namespace
