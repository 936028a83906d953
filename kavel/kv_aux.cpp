// The audio service over OpenAL Soft (mixing, positioning) and libsndfile (decoding). The only
// module that includes either library. Every call comes from the main thread; OpenAL's mixer
// thread only reads what its own thread-safe calls hand it. The browser build mixes with
// emscripten's OpenAL on Web Audio and decodes with our WAV reader.
#include "kavel/kv_aux.h"

#include <AL/al.h>
#include <AL/alc.h>
#ifdef __EMSCRIPTEN__
#include <emscripten.h>
// Emscripten ships no AL/alext.h. Its OpenAL takes ALC_HRTF_SOFT but has no ALC_SOFT_loopback,
// which open_output asks for before it uses the rest; these are the extensions' own values.
#define ALC_HRTF_SOFT 0x1992
#define ALC_FORMAT_CHANNELS_SOFT 0x1990
#define ALC_FORMAT_TYPE_SOFT 0x1991
#define ALC_STEREO_SOFT 0x1501
#define ALC_FLOAT_SOFT 0x1406
typedef ALCdevice* (*LPALCLOOPBACKOPENDEVICESOFT)(const ALCchar*);
typedef void (*LPALCRENDERSAMPLESSOFT)(ALCdevice*, ALCvoid*, ALCsizei);
#else
#include <AL/alext.h>
#include <sndfile.h>
#endif

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

struct kv_AuxVoice {
    ALuint source = 0;
    bool ready = false;  // the source exists and holds the table's buffer
    bool in_use = false;
};

namespace {

// The decoded file once, and the voices that play it.
struct SoundTable {
    ALuint buffer = 0;
    int in_use = 0;
    int first_free = 0;  // no voice below this index is free: the search for a free voice starts here
    std::array<kv_AuxVoice, KV_AUX_VOICES_PER_TABLE> voices;
};

// Sources asked of the context: room for 64 full tables. Mixing cost follows the playing
// voices only; the idle ones cost a few hundred bytes each.
constexpr ALCint VOICES_REQUESTED = 64 * KV_AUX_VOICES_PER_TABLE;

struct AuxOutput {
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    LPALCRENDERSAMPLESSOFT render = nullptr;  // set for the loopback output only
};
AuxOutput g_aux;

std::unordered_map<kv_str, std::unique_ptr<SoundTable>> _kva_sound_tables;

void close_output() {
    alcMakeContextCurrent(nullptr);
    if (g_aux.context) alcDestroyContext(g_aux.context);
    if (g_aux.device) alcCloseDevice(g_aux.device);
    g_aux = AuxOutput();
}

bool open_output(kv_AuxOutput output) {
    // Mono sources only (every buffer is mono so that it can be positioned), no HRTF: the
    // game's stereo image is a plain left/right pan.
    std::vector<ALCint> attributes = {ALC_HRTF_SOFT, ALC_FALSE, ALC_MONO_SOURCES, VOICES_REQUESTED,
                                      ALC_STEREO_SOURCES, 0};
    if (output == kv_AuxOutput::LOOPBACK) {
        if (!alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) return false;
        auto open_loopback =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        g_aux.render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (!open_loopback || !g_aux.render) return false;
        g_aux.device = open_loopback(nullptr);
        attributes.insert(attributes.end(), {ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT,
                                             ALC_FLOAT_SOFT, ALC_FREQUENCY, KV_AUX_LOOPBACK_RATE});
    } else {
        g_aux.device = alcOpenDevice(nullptr);
    }
    attributes.push_back(0);
    if (!g_aux.device) return false;
    g_aux.context = alcCreateContext(g_aux.device, attributes.data());
    if (!g_aux.context || !alcMakeContextCurrent(g_aux.context)) return false;

    ALCint granted = 0;
    alcGetIntegerv(g_aux.device, ALC_MONO_SOURCES, 1, &granted);
    if (granted < VOICES_REQUESTED)
        kv_print("Audio device grants %d voices of %d; later sound tables get fewer voices\n", granted,
                 VOICES_REQUESTED);
    return true;
}

// The listener looks down on the game plane: screen up (-y) is its up, so +x is its right
// and left/right follows x, while y offsets pan to the centre.
void set_up_listener() {
    alDistanceModel(AL_LINEAR_DISTANCE_CLAMPED);
    const ALfloat orientation[6] = {0.0f, 0.0f, 1.0f, 0.0f, -1.0f, 0.0f};
    alListenerfv(AL_ORIENTATION, orientation);
    alListener3f(AL_POSITION, 0.0f, 0.0f, 0.0f);
}

// The whole file in one mono 16-bit buffer.
bool load_base_sound(const kv_str& path, ALuint& buffer) {
    kv_MonoSound sound;
    if (!kv_aux_decode(path, sound)) return false;

    alGetError();
    alGenBuffers(1, &buffer);
    if (alGetError() != AL_NO_ERROR) return false;
    alBufferData(buffer, AL_FORMAT_MONO16, sound.samples.data(),
                 static_cast<ALsizei>(sound.samples.size() * sizeof(int16_t)), sound.rate);
    if (alGetError() != AL_NO_ERROR) {
        alDeleteBuffers(1, &buffer);
        buffer = 0;
        return false;
    }
    return true;
}

bool set_up_voice(kv_AuxVoice& voice, ALuint buffer) {
    alGetError();
    alGenSources(1, &voice.source);
    if (alGetError() != AL_NO_ERROR) {
        voice.source = 0;
        return false;
    }
    alSourcei(voice.source, AL_BUFFER, static_cast<ALint>(buffer));
    if (alGetError() != AL_NO_ERROR) {
        alDeleteSources(1, &voice.source);
        voice.source = 0;
        return false;
    }
    voice.ready = true;
    return true;
}

// First free voice in index order; a voice that failed to set up is never handed out.
kv_AuxVoice* take_free_voice(SoundTable& table) {
    for (int i = table.first_free; i < KV_AUX_VOICES_PER_TABLE; ++i) {
        kv_AuxVoice& voice = table.voices[static_cast<size_t>(i)];
        if (voice.in_use || !voice.ready) continue;
        voice.in_use = true;
        ++table.in_use;
        table.first_free = i + 1;
        return &voice;
    }
    table.first_free = KV_AUX_VOICES_PER_TABLE;
    return nullptr;
}

void poll_table(SoundTable& table) {
    if (table.in_use == 0) return;
    for (int i = 0; i < KV_AUX_VOICES_PER_TABLE; ++i) {
        kv_AuxVoice& voice = table.voices[static_cast<size_t>(i)];
        if (!voice.in_use) continue;
        ALint state = AL_STOPPED;
        alGetSourcei(voice.source, AL_SOURCE_STATE, &state);
        if (state == AL_PLAYING || state == AL_PAUSED) continue;
        voice.in_use = false;
        --table.in_use;
        table.first_free = std::min(table.first_free, i);
    }
}

}  // namespace

#ifdef __EMSCRIPTEN__
// Every sound the game ships is a WAV file, and the browser build has no libsndfile.
bool kv_aux_decode(const kv_str& path, kv_MonoSound& sound) { return kv_wav_load(path, sound); }

// Browsers start a page's audio only after a user gesture, so the AudioContext behind an OpenAL
// context may begin suspended. Emscripten resumes it on the first mousedown, keydown or touchstart
// that reaches the document; this also hears pens, gestures stopped before the document, and
// tries again after a gesture the browser did not count (such as Escape), until none is suspended.
EM_JS(void, kv_aux_resume_on_gesture, (), {
    var resume = function() {
        var suspended = false;
        for (var id in AL.contexts) {
            var audio = AL.contexts[id].audioCtx;
            if (audio.state === 'suspended') {
                audio.resume();
                suspended = true;
            }
        }
        if (suspended) return;
        window.removeEventListener('pointerdown', resume, true);
        window.removeEventListener('keydown', resume, true);
    };
    window.addEventListener('pointerdown', resume, true);
    window.addEventListener('keydown', resume, true);
});

// Voices started while the context is suspended would all sound at once when it resumes.
EM_JS(bool, kv_aux_output_running, (), {
    return AL.currentCtx !== null && AL.currentCtx.audioCtx.state === 'running';
});
#else
bool kv_aux_decode(const kv_str& path, kv_MonoSound& sound) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return false;
    constexpr sf_count_t BLOCK_FRAMES = 4096;
    std::vector<float> block;
    bool ok = kv_sound_begin(sound, info.channels, info.samplerate,
                             static_cast<size_t>(std::max<sf_count_t>(info.frames, 0)));
    if (ok) block.resize(static_cast<size_t>(BLOCK_FRAMES * info.channels));
    while (ok) {
        const sf_count_t read = sf_readf_float(file, block.data(), BLOCK_FRAMES);
        if (read <= 0) break;
        ok = kv_sound_append(sound, block.data(), static_cast<size_t>(read), info.channels);
    }
    ok = ok && sf_error(file) == SF_ERR_NO_ERROR;
    sf_close(file);
    return ok;
}

namespace {
// Native output plays from the start.
void kv_aux_resume_on_gesture() {}
bool kv_aux_output_running() { return true; }
}  // namespace
#endif

void kv_aux_init(kv_AuxOutput output) {
    KV_FAIL_COND_TRUE(g_aux.context != nullptr);
    const bool auxinit_fail = !open_output(output);
    if (auxinit_fail) close_output();
    KV_FAIL_COND_TRUE(auxinit_fail);
    set_up_listener();
    kv_aux_resume_on_gesture();
}

void kv_aux_shutdown() {
    for (auto it = _kva_sound_tables.begin(); it != _kva_sound_tables.end();) {
        if (!_deallocate_sound_table(it->first)) KV_ERROR_AT("Failed deallocating sound table");
        it = _kva_sound_tables.erase(it);
    }
    if (g_aux.device) close_output();
}

bool kv_aux_has_output() { return g_aux.context != nullptr; }

bool _allocate_sound_table(const kv_str& p_file) {
    // A silent service makes no tables; the missing device was reported once at start-up.
    if (!g_aux.context) return false;
    KV_FAIL_COND_TRUE_V(_kva_sound_tables.count(p_file) > 0, false);

    auto table = std::make_unique<SoundTable>();
    if (!load_base_sound(p_file, table->buffer)) {
        KV_ERROR_AT("Failed loading raw sound data before allocating sound table slots");
        return false;
    }
    for (kv_AuxVoice& voice : table->voices)
        if (!set_up_voice(voice, table->buffer)) KV_ERROR_AT("Failed copy raw sound data while allocating table slot");
    _kva_sound_tables.emplace(p_file, std::move(table));
    return true;
}

bool _deallocate_sound_table(const kv_str& p_file) {
    KV_FAIL_COND_NULL_V(_kva_sound_tables.count(p_file), false);
    SoundTable& table = *_kva_sound_tables[p_file];
    for (kv_AuxVoice& voice : table.voices) {
        if (voice.ready) alDeleteSources(1, &voice.source);
        voice = kv_AuxVoice();
    }
    table.in_use = 0;
    table.first_free = KV_AUX_VOICES_PER_TABLE;
    alGetError();
    alDeleteBuffers(1, &table.buffer);
    table.buffer = 0;
    return alGetError() == AL_NO_ERROR;
}

kv_AuxVoice* _get_available_sound_table_slot(const kv_str& p_file) {
    KV_FAIL_COND_NULL_V(_kva_sound_tables.count(p_file), nullptr);
    return take_free_voice(*_kva_sound_tables[p_file]);
}

void _poll_sound_table_slots(const kv_str& p_file) {
    KV_FAIL_COND_NULL(_kva_sound_tables.count(p_file));
    poll_table(*_kva_sound_tables[p_file]);
}

void kv_aux_poll() {
    for (auto& [file, table] : _kva_sound_tables) poll_table(*table);
}

void kv_aux_load_stream_folder() {
    if (!g_aux.context) return;
    const kv_str dir = KV_AUX_STREAM_DIR;
    for (const kv_str& name : kv_OSI::get_instance()->list_dir_shallow(dir))
        if (name.ends_with(".wav")) _allocate_sound_table(dir + "/" + name);
}

void kv_aux_set_listener_position(kv_vec2 p_position) {
    if (!g_aux.context) return;
    alListener3f(AL_POSITION, p_position.x, p_position.y, 0.0f);
}

bool kv_aux_has_sound_table(const kv_str& p_file) { return _kva_sound_tables.count(p_file) > 0; }

int kv_aux_count_voices_in_use(const kv_str& p_file) {
    const auto it = _kva_sound_tables.find(p_file);
    return it == _kva_sound_tables.end() ? 0 : it->second->in_use;
}

bool kv_aux_render(float* out, int frame_count) {
    if (!g_aux.render || !out || frame_count <= 0) return false;
    g_aux.render(g_aux.device, out, frame_count);
    return true;
}

// The pool index is tested for >= 0 before it is compared with the unsigned size.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void kv_AudioSource::play() {
    if (!_aux_pool.aux_pool.empty()) {
        KV_FAIL_COND_TRUE(!KV_IN_RANGE(_aux_pool_idx, 0, _aux_pool.aux_pool.size() - 1));
        file = _aux_pool.aux_pool[static_cast<size_t>(_aux_pool_idx)];
    }
    if (file.empty() || !kv_aux_output_running()) return;

    const auto it = _kva_sound_tables.find(file);
    if (it == _kva_sound_tables.end()) return;
    kv_AuxVoice* voice = take_free_voice(*it->second);
    if (!voice) return;

    const ALuint source = voice->source;
    if (positional) {
        alSourcei(source, AL_SOURCE_RELATIVE, AL_FALSE);
        alSource3f(source, AL_POSITION, position.x, position.y, 0.0f);
        alSourcef(source, AL_REFERENCE_DISTANCE, min_distance);
        alSourcef(source, AL_MAX_DISTANCE, max_distance);
    } else {
        alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
        alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
    }
    alSourcePlay(source);
}
#pragma GCC diagnostic pop
