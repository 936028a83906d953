// Decoded sounds as the audio service holds them (one channel of 16-bit samples), the bounds
// every decoder keeps, and a RIFF WAVE reader of our own: the browser build has no libsndfile,
// and a sound file may come from a modder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kavel/kv_types.h"

// Longest sound decoded, in frames (about six minutes at 44.1 kHz): these are short effects,
// and a broken header must not make us allocate without bound.
inline constexpr size_t KV_SOUND_MAX_FRAMES = size_t(1) << 24;
inline constexpr int KV_SOUND_MAX_CHANNELS = 8;
inline constexpr int KV_SOUND_MAX_RATE = 384000;

// Mono so that every voice can be positioned.
struct kv_MonoSound {
    std::vector<int16_t> samples;
    int rate = 0;
};

// The two steps every decoder shares. kv_sound_begin empties `sound` for a stream of `channels`
// channels at `rate` and makes room for `expected_frames` (up to the frame bound); false when
// the channels or the rate are out of bounds.
bool kv_sound_begin(kv_MonoSound& sound, int channels, int rate, size_t expected_frames);
// Appends interleaved float frames, normalised as libsndfile reads them (full scale is 1),
// averaging the channels; false, appending nothing, once the sound would pass the frame bound.
bool kv_sound_append(kv_MonoSound& sound, const float* frames, size_t frame_count, int channels);

// RIFF WAVE files with 8 or 16-bit PCM or 32-bit float samples, plain or WAVE_FORMAT_EXTENSIBLE.
// A data chunk that runs past the end of the file is read up to its last whole frame. Anything
// but one 'fmt ' chunk followed by one 'data' chunk is refused. Reads `file` from its start.
bool kv_wav_read(std::FILE* file, kv_MonoSound& sound);
bool kv_wav_load(const kv_str& path, kv_MonoSound& sound);
