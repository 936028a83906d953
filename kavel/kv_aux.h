// The audio service: a sound table of voices per WAV file (KV_AUX_VOICES_PER_TABLE), played at a
// world position or at the listener. Started and stopped by kv_run; the main loop polls it after every present.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"
#include "kavel/kv_wav.h"

// Where the mix goes: the default playback device, or a loopback device that nobody plays and
// that the caller renders by hand with kv_aux_render (tests and benchmarks).
enum class kv_AuxOutput { DEVICE, LOOPBACK };

// Voices per sound table. The browser's OpenAL makes every voice a pair of Web Audio nodes up front
// and walks all of them whenever the listener moves, so a page keeps fewer.
#ifdef __EMSCRIPTEN__
inline constexpr int KV_AUX_VOICES_PER_TABLE = 32;
#else
inline constexpr int KV_AUX_VOICES_PER_TABLE = 256;
#endif
inline constexpr int KV_AUX_LOOPBACK_RATE = 44100;
inline constexpr const char* KV_AUX_STREAM_DIR = "assets/audio_stream";

// One voice of a sound table, handed out by _get_available_sound_table_slot.
struct kv_AuxVoice;

// Opens the output and its listener. A device that cannot open is reported once; the service
// then runs silent: no tables are made and every call below does nothing.
void kv_aux_init(kv_AuxOutput output = kv_AuxOutput::DEVICE);
// Releases every table and the output. Does nothing when the service never started.
void kv_aux_shutdown();
bool kv_aux_has_output();

bool _allocate_sound_table(const kv_str& p_file);
bool _deallocate_sound_table(const kv_str& p_file);
kv_AuxVoice* _get_available_sound_table_slot(const kv_str& p_file);
void _poll_sound_table_slots(const kv_str& p_file);

// Once per frame: voices whose sound ended become free again.
void kv_aux_poll();
// A table for every "*.wav" file in KV_AUX_STREAM_DIR, keyed "assets/audio_stream/<name>".
void kv_aux_load_stream_folder();
// The listener sits on the game plane at (x, y); called by the current camera.
void kv_aux_set_listener_position(kv_vec2 p_position);

bool kv_aux_has_sound_table(const kv_str& p_file);
// Diagnostics: voices of a table that are playing or not yet polled free (0 without a table).
int kv_aux_count_voices_in_use(const kv_str& p_file);
// Loopback output only: mixes `frame_count` interleaved stereo float frames into `out`.
bool kv_aux_render(float* out, int frame_count);
// Decodes a whole sound file as the tables do: with libsndfile (any format it reads), or in the
// browser build, which has no libsndfile, with kv_wav_load.
bool kv_aux_decode(const kv_str& path, kv_MonoSound& sound);

// Alternative files of an audio source, for example several shot sounds.
struct kv_AuxPool {
    std::vector<kv_str> aux_pool;
};

// What a game object plays: one file, or one entry of its pool chosen by index.
class kv_AudioSource {
public:
    kv_str file;              // a table key; empty plays nothing
    bool positional = false;  // false: at the listener, unattenuated
    kv_vec2 position;
    float min_distance = 1.0f;  // full gain up to here
    float max_distance = 1000.0f;  // silent from here on

    void set_pool(std::vector<kv_str> p_files) { _aux_pool.aux_pool = std::move(p_files); }
    const std::vector<kv_str>& get_pool() const { return _aux_pool.aux_pool; }
    void set_pool_index(int32_t p_index) { _aux_pool_idx = p_index; }
    int32_t get_pool_index() const { return _aux_pool_idx; }

    // Starts one free voice of the file's table; silently nothing when all its voices are busy or
    // the file has no table.
    void play();

private:
    kv_AuxPool _aux_pool;
    int32_t _aux_pool_idx = 0;
};
