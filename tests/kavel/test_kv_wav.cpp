// The WAV reader that decodes the browser build's sounds: on the shipped sounds, against
// libsndfile (the native decoder) on files libsndfile writes, and on damaged files.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "kavel/kv_aux.h"
#include "kavel/kv_wav.h"
#include "tests/support/test_env.h"

namespace {

// Low byte first (little-endian), as RIFF requires.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// Example: 0x12345678 becomes le16(0x5678) + le16(0x1234), which gives the bytes 78 56 34 12.
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xffff)) + le16(static_cast<uint16_t>(v >> 16)); }

// A chunk whose size field says `declared`, unpadded: for sizes that lie.
std::string raw_chunk(const char* id, uint32_t declared, const std::string& body) {
    // The size field is written as given, with no pad byte, so it can disagree with the body that
    // follows.
    return id + le32(declared) + body;
}
std::string chunk(const char* id, const std::string& body) {
    // An odd body gets one zero pad byte that the size field does not count. For example, "odd"
    // gives size 3 and takes 8 + 3 + 1 = 12 bytes.
    return raw_chunk(id, static_cast<uint32_t>(body.size()), body) + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string fmt_fields(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Block align is the bytes per frame. Mono 16-bit gives 2, so the byte rate at 16000 Hz is
    // 32000.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // Six fields of 2+2+4+4+2+2 bytes make the 16-byte PCM format body.
    return le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
std::string fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    return chunk("fmt ", fmt_fields(format, channels, rate, bits));
}
// WAVE_FORMAT_EXTENSIBLE naming `sub_format` by its GUID; `guid_byte_15` spoils the GUID's last byte.
std::string extensible_fmt(uint16_t sub_format, uint16_t bits, uint8_t guid_byte_15 = 0x71) {
    // The two sub-format bytes plus these 13 fixed bytes plus the byte pushed below make up the
    // 16-byte GUID.
    std::string guid = le16(sub_format) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b", 13);
    guid.push_back(static_cast<char>(guid_byte_15));
    // The extension size 22 counts the bytes that follow it: 2 for the bits, 4 for the mask and 16
    // for the GUID. The whole body is 16 + 2 + 22 = 40 bytes.
    return chunk("fmt ", fmt_fields(0xfffe, 1, 16000, bits) + le16(22) + le16(bits) + le32(4) + guid);
}
std::string riff(const std::string& chunks) {
    // The RIFF size counts the 4-byte "WAVE" tag plus all the chunks, but not the 8-byte RIFF
    // header.
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

bool read_bytes(const std::string& bytes, kv_MonoSound& sound) {
    // Read-only: fmemopen never writes through the pointer.
    std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    if (!file) {
        ADD_FAILURE() << "fmemopen";
        return false;
    }
    // The stream is closed whether or not the read succeeded, so a refused case leaks no FILE.
    const bool ok = kv_wav_read(file, sound);
    std::fclose(file);
    return ok;
}

// The shipped sounds live under the source tree, so the test reads them in place.
const std::string STREAM_DIR = std::string(KD_SOURCE_DIR) + "/" + KV_AUX_STREAM_DIR;

}  // namespace

// Every sound the game ships, with the frames its data chunk holds (bytes / 2: 16-bit mono).
TEST(WavReader, ShippedSoundsDecodeWholeAndAsLibsndfileDecodesThem) {
    struct Shipped {
        const char* name;
        size_t frames;
    };
    const std::vector<Shipped> shipped = {
        {"w_burst_rifle_distant_0.wav", 9920}, {"w_burst_rifle_shot_0.wav", 5440}, {"w_marksman_distant_0.wav", 21440},
        {"w_marksman_shot_0.wav", 11200},      {"w_pistol_distant_0.wav", 6720},   {"w_pistol_shot_0.wav", 3840},
        {"w_rifle_distant_0.wav", 9920},       {"w_rifle_shot_0.wav", 5440},       {"w_shotgun_distant_0.wav", 26560},
        {"w_shotgun_shot_0.wav", 13760},       {"w_smg_distant_0.wav", 5440},      {"w_smg_shot_0.wav", 3200},
        {"walk_0.wav", 1920},                  {"walk_1.wav", 2080},               {"walk_2.wav", 2239},
        {"walk_3.wav", 1920},                  {"walk_4.wav", 2080},               {"walk_5.wav", 2239},
        {"walk_6.wav", 1920},
    };
    std::set<std::string> on_disk;
    // The listing is compared as a set, so both a new file and a missing file fail the test.
    for (const auto& entry : std::filesystem::directory_iterator(STREAM_DIR)) on_disk.insert(entry.path().filename());
    std::set<std::string> listed;
    for (const Shipped& s : shipped) listed.insert(s.name);
    EXPECT_EQ(on_disk, listed) << "a sound was added or removed: list it here";

    for (const Shipped& s : shipped) {
        SCOPED_TRACE(s.name);
        const std::string path = STREAM_DIR + "/" + s.name;
        kv_MonoSound ours, libsndfile;
        // An ASSERT inside the loop ends the whole test; SCOPED_TRACE names the sound that stopped
        // it.
        ASSERT_TRUE(kv_wav_load(path, ours));
        EXPECT_EQ(ours.samples.size(), s.frames);
        EXPECT_EQ(ours.rate, 16000);
        ASSERT_TRUE(kv_aux_decode(path, libsndfile));
        EXPECT_EQ(ours.rate, libsndfile.rate);
        // The samples must match exactly, with no tolerance, so our decoder has to reproduce
        // libsndfile's conversion bit for bit.
        EXPECT_TRUE(ours.samples == libsndfile.samples);
    }
}

// Layouts the shipped sounds do not use, written by libsndfile with a full-scale signal that
// differs per channel and overshoots (clipped in the integer formats). Longer than one block of
// either decoder.
TEST(WavReader, LayoutsLibsndfileWritesDecodeAsLibsndfileDecodesThem) {
    kd_TempDir dir;
    struct Layout {
        const char* name;
        int format;
        int channels;
        int rate;
        // When this is false, our loader must refuse the file; libsndfile still decodes it, to
        // show that the file itself is valid.
        bool ours;  // whether our reader takes it
    };
    const std::vector<Layout> layouts = {
        {"u8_mono", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, true},
        {"s16_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, true},
        {"float_6", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 6, 48000, true},
        {"wavex_s16_3", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 3, 22050, true},
        {"wavex_float_8", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 8, 384000, true},
        {"s24_mono", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 16000, false},
        {"s32_mono", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, 16000, false},
        {"double_mono", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 16000, false},
    };
    // 10000 frames is longer than one block of either decoder, so the comparison crosses block
    // boundaries.
    constexpr int FRAMES = 10000;
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string path = dir.path() + "/" + l.name + ".wav";
        SF_INFO info{};
        info.channels = l.channels;
        info.samplerate = l.rate;
        info.format = l.format;
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
        // The amplitude of 1.25 overshoots full scale. Clipping makes the integer formats saturate
        // instead of wrapping; the float formats keep the overshoot.
        sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        std::vector<float> signal;
        // Each channel gets its own frequency (c + 1) and phase (c), so a decoder that mixes the
        // channels wrongly gives different mono samples. The samples are interleaved: frame f,
        // channel c sits at index f * channels + c.
        for (int f = 0; f < FRAMES; ++f)
            for (int c = 0; c < l.channels; ++c)
                signal.push_back(1.25f * static_cast<float>(std::sin(0.01 * f * (c + 1) + c)));
        ASSERT_EQ(sf_writef_float(out, signal.data(), FRAMES), FRAMES);
        sf_close(out);

        kv_MonoSound ours, libsndfile;
        ASSERT_TRUE(kv_aux_decode(path, libsndfile));
        // Whatever the channel count, the decoded sound has one sample per frame.
        ASSERT_EQ(libsndfile.samples.size(), static_cast<size_t>(FRAMES));
        // The loader's result must equal the expected acceptance; refused layouts then skip the
        // sample comparison.
        ASSERT_EQ(kv_wav_load(path, ours), l.ours);
        if (!l.ours) continue;
        EXPECT_EQ(ours.rate, l.rate);
        EXPECT_TRUE(ours.samples == libsndfile.samples);
    }
}

// Each damaged file is refused, or read up to the damage: then it gives the first frames of the
// intact file. Memory follows the bytes present, whatever a header declares.
TEST(WavReader, DamagedFilesAreRefusedOrReadUpToTheDamage) {
    std::string samples;
    // Six samples, including both int16 extremes, make 12 bytes of data.
    for (int16_t s : {1000, -1000, 32767, -32768, 12345, 0}) samples += le16(static_cast<uint16_t>(s));
    const std::string pcm16 = fmt(1, 1, 16000, 16);
    const std::string data = chunk("data", samples);
    // The intact file is 12 bytes of RIFF header, 24 of fmt and 20 of data: 56 bytes.
    const std::string intact = riff(pcm16 + data);
    kv_MonoSound whole;
    ASSERT_TRUE(read_bytes(intact, whole));
    ASSERT_EQ(whole.samples.size(), 6u);

    // A case with this frame count expects kv_wav_read to return false.
    constexpr int REFUSED = -1;
    struct Case {
        const char* name;
        std::string bytes;
        int frames;
    };
    const std::vector<Case> cases = {
        {"empty", "", REFUSED},
        {"cut inside the RIFF header", intact.substr(0, 10), REFUSED},
        {"cut inside the fmt chunk", intact.substr(0, 30), REFUSED},
        {"not WAVE", "RIFF" + le32(4) + "AVI " + pcm16 + data, REFUSED},
        {"no fmt", riff(data), REFUSED},
        {"no data", riff(pcm16), REFUSED},
        {"fmt after data", riff(data + pcm16), REFUSED},
        {"second fmt", riff(pcm16 + pcm16 + data), REFUSED},
        {"second data", riff(pcm16 + data + data), REFUSED},
        {"fmt of 14 bytes", riff(chunk("fmt ", fmt_fields(1, 1, 16000, 16).substr(0, 14)) + data), REFUSED},
        {"zero channels", riff(fmt(1, 0, 16000, 16) + data), REFUSED},
        {"nine channels", riff(fmt(1, 9, 16000, 16) + data), REFUSED},
        {"rate zero", riff(fmt(1, 1, 0, 16) + data), REFUSED},
        {"rate above the bound", riff(fmt(1, 1, 384001, 16) + data), REFUSED},
        {"rate beyond int", riff(fmt(1, 1, 0xffffffff, 16) + data), REFUSED},
        {"24-bit PCM", riff(fmt(1, 1, 16000, 24) + data), REFUSED},
        {"32-bit PCM", riff(fmt(1, 1, 16000, 32) + data), REFUSED},
        {"16-bit float", riff(fmt(3, 1, 16000, 16) + data), REFUSED},
        {"ADPCM", riff(fmt(2, 1, 16000, 16) + data), REFUSED},
        {"extensible with a foreign GUID", riff(extensible_fmt(1, 16, 0x72) + data), REFUSED},
        {"extensible fmt of 30 bytes", riff(chunk("fmt ", extensible_fmt(1, 16).substr(8, 30)) + data), REFUSED},
        {"huge fmt size", riff(raw_chunk("fmt ", 0xfffffff0, fmt_fields(1, 1, 16000, 16)) + data), REFUSED},
        {"huge chunk before fmt", riff(raw_chunk("LIST", 0xffffffff, "abcd") + pcm16 + data), REFUSED},
        {"odd data padded before a second data", riff(pcm16 + chunk("data", samples.substr(0, 11)) + data), REFUSED},
        {"intact", intact, 6},
        {"extensible PCM", riff(extensible_fmt(1, 16) + data), 6},
        {"odd chunk before fmt, padded", riff(chunk("LIST", "odd") + pcm16 + data), 6},
        {"chunks after data", riff(pcm16 + data + chunk("LIST", "x") + chunk("cue ", "")), 6},
        {"RIFF size beyond the file", "RIFF" + le32(0xffffffff) + "WAVE" + pcm16 + data, 6},
        {"data longer than the file", riff(pcm16 + raw_chunk("data", 1000, samples)), 6},
        {"huge data size", riff(pcm16 + raw_chunk("data", 0xffffffff, samples)), 6},
        {"data cut inside a sample", riff(pcm16 + raw_chunk("data", 12, samples.substr(0, 11))), 5},
        {"empty data", riff(pcm16 + chunk("data", "")), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_MonoSound sound;
        const bool ok = read_bytes(c.bytes, sound);
        // The capacity check comes before the ASSERT, so it covers refused files too: huge
        // declared sizes must not allocate beyond the input's byte count.
        EXPECT_LE(sound.samples.capacity(), c.bytes.size());
        ASSERT_EQ(ok, c.frames != REFUSED);
        if (!ok) continue;
        EXPECT_EQ(sound.rate, 16000);
        ASSERT_EQ(sound.samples.size(), static_cast<size_t>(c.frames));
        // Each accepted case yields the start of the intact file's samples, for example 5 of 6 for
        // the cut sample.
        EXPECT_TRUE(std::equal(sound.samples.begin(), sound.samples.end(), whole.samples.begin()));
    }
}

// The frame bound holds however a decoder delivers its blocks.
TEST(WavReader, ASoundStopsAtTheFrameBound) {
    kv_MonoSound sound;
    // Asking for more frames than the bound still succeeds, but reserves no more than
    // KV_SOUND_MAX_FRAMES.
    ASSERT_TRUE(kv_sound_begin(sound, 2, 16000, KV_SOUND_MAX_FRAMES + 100));
    EXPECT_LE(sound.samples.capacity(), KV_SOUND_MAX_FRAMES);
    sound.samples.resize(KV_SOUND_MAX_FRAMES - 1);
    const float two_frames[4] = {0.5f, 0.5f, -0.5f, -0.5f};
    // Two more frames would pass the bound. The whole append is refused and no partial frame is
    // kept.
    EXPECT_FALSE(kv_sound_append(sound, two_frames, 2, 2));
    EXPECT_EQ(sound.samples.size(), KV_SOUND_MAX_FRAMES - 1);
    // A single frame fills the sound exactly to the bound and is accepted.
    EXPECT_TRUE(kv_sound_append(sound, two_frames, 1, 2));
    EXPECT_EQ(sound.samples.size(), KV_SOUND_MAX_FRAMES);
}
