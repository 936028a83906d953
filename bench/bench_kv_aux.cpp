// Sound table voices: starting all 256 voices of one table in one frame, and the frame's poll.
// Compared with a flat loop doing the same table bookkeeping (one hash look-up and taking the
// next free flag) without touching the audio library, so the difference reads as library cost.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavel/kv_aux.h"

namespace {

// Written when each session starts and removed in its destructor.
const std::string BLIP = "/tmp/kd_bench_blip.wav";
// Kept short so that one render of 256 frames (mix holds 2 * 256 floats) outlasts the 64-frame
// blip and every voice ends.
constexpr int BLIP_FRAMES = 64;

// Appends the lowest bytes first (little-endian). For example, put(s, 0x1234, 2) appends 0x34 then
// 0x12.
void put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit mono WAV of BLIP_FRAMES samples of a quiet sine.
void write_blip() {
    std::string data;
    for (int f = 0; f < BLIP_FRAMES; ++f)
        put(data, static_cast<uint16_t>(static_cast<int16_t>(3000.0 * std::sin(f * 0.06))), 2);
    std::string wav = "RIFF";
    // The RIFF size counts the 36 header bytes after this field plus the data: 36 + 128 = 164.
    put(wav, static_cast<uint32_t>(36 + data.size()), 4);
    wav += "WAVEfmt ";
    // The standard WAV fmt chunk: 16-byte chunk, PCM format 1, one channel, the loopback rate, a
    // byte rate of rate * 2, block align 2 and 16 bits per sample.
    put(wav, 16, 4);
    put(wav, 1, 2);
    put(wav, 1, 2);
    put(wav, KV_AUX_LOOPBACK_RATE, 4);
    put(wav, KV_AUX_LOOPBACK_RATE * 2, 4);
    put(wav, 2, 2);
    put(wav, 16, 2);
    wav += "data";
    put(wav, static_cast<uint32_t>(data.size()), 4);
    wav += data;
    std::ofstream(BLIP, std::ios::binary) << wav;
}

struct AuxSession {
    AuxSession() {
        write_blip();
        // The WAV must exist before the sound table is allocated from it.
        kv_aux_init(kv_AuxOutput::LOOPBACK);
        _allocate_sound_table(BLIP);
        source.file = BLIP;
        source.positional = true;
        source.position = {100.0f, 50.0f};
        source.min_distance = 64.0f;
        source.max_distance = 1024.0f;
    }
    ~AuxSession() {
        kv_aux_shutdown();
        std::remove(BLIP.c_str());
    }
    // Mixes until every blip has ended, then frees the voices.
    void drain() {
        // Depends on 256 frames being longer than the blip, so after this render the poll frees
        // every voice.
        kv_aux_render(mix.data(), static_cast<int>(mix.size() / 2));
        kv_aux_poll();
    }
    kv_AudioSource source;
    std::vector<float> mix = std::vector<float>(2 * 256);
};

void set_per_voice(benchmark::State& state) {
    // An iteration-invariant rate, inverted, reports time per voice: iteration time divided by
    // KV_AUX_VOICES_PER_TABLE.
    state.counters["per_voice"] = benchmark::Counter(static_cast<double>(KV_AUX_VOICES_PER_TABLE),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Play256VoicesInOneFrame(benchmark::State& state) {
    AuxSession aux;
    for (auto _ : state) {
        for (int i = 0; i < KV_AUX_VOICES_PER_TABLE; ++i) aux.source.play();
        state.PauseTiming();
        // The checks run while timing is paused, so only the plays themselves are measured.
        if (kv_aux_count_voices_in_use(BLIP) != KV_AUX_VOICES_PER_TABLE) state.SkipWithError("a play was dropped");
        aux.drain();
        if (kv_aux_count_voices_in_use(BLIP) != 0) state.SkipWithError("voices did not end");
        state.ResumeTiming();
    }
    set_per_voice(state);
}
BENCHMARK(BM_Play256VoicesInOneFrame);

void BM_PollWith256VoicesPlaying(benchmark::State& state) {
    AuxSession aux;
    for (int i = 0; i < KV_AUX_VOICES_PER_TABLE; ++i) aux.source.play();
    // With no render, the voices never end, so every poll sees a full table of playing voices.
    for (auto _ : state) kv_aux_poll();
    if (kv_aux_count_voices_in_use(BLIP) != KV_AUX_VOICES_PER_TABLE) state.SkipWithError("voices ended");
    set_per_voice(state);
}
BENCHMARK(BM_PollWith256VoicesPlaying);

void BM_PollFreeing256EndedVoices(benchmark::State& state) {
    AuxSession aux;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < KV_AUX_VOICES_PER_TABLE; ++i) aux.source.play();
        // Starting and rendering are untimed, so the timed poll only frees voices that have
        // already ended.
        kv_aux_render(aux.mix.data(), static_cast<int>(aux.mix.size() / 2));
        state.ResumeTiming();
        kv_aux_poll();
        if (kv_aux_count_voices_in_use(BLIP) != 0) state.SkipWithError("voices did not end");
    }
    set_per_voice(state);
}
BENCHMARK(BM_PollFreeing256EndedVoices);

// Baseline: the same bookkeeping as the play loop above without the audio library.
void BM_FlatLoopTableBookkeeping(benchmark::State& state) {
    struct Flags {
        std::vector<char> in_use = std::vector<char>(KV_AUX_VOICES_PER_TABLE, 0);
        size_t first_free = 0;
    };
    std::unordered_map<std::string, Flags> tables;
    // Creates the entry up front so that find always succeeds in the loop.
    tables[BLIP];
    const std::string key = BLIP;
    for (auto _ : state) {
        for (int i = 0; i < KV_AUX_VOICES_PER_TABLE; ++i) {
            // One hash look-up per play, matching the bookkeeping this baseline stands for.
            Flags& t = tables.find(key)->second;
            for (size_t v = t.first_free; v < t.in_use.size(); ++v) {
                if (t.in_use[v]) continue;
                t.in_use[v] = 1;
                t.first_free = v + 1;
                break;
            }
        }
        benchmark::DoNotOptimize(tables);
        // The reset runs inside the timed loop, so allocating the fresh flag vector counts toward
        // each iteration.
        tables[key] = Flags();
    }
    set_per_voice(state);
}
BENCHMARK(BM_FlatLoopTableBookkeeping);

}  // namespace
