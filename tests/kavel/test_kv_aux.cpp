// The audio service rendered through OpenAL Soft's loopback device, with WAV files written here.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "kavel/gm_camera.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

using namespace std::string_literals;

namespace {

// Tones are written at the loopback mixing rate, so RATE / 5 frames last 0.2 s of rendered output.
constexpr int RATE = KV_AUX_LOOPBACK_RATE;

// Appends v as four little-endian bytes, the byte order RIFF headers use; for example, 16 becomes
// the bytes 0x10, 0, 0, 0.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Two-byte little-endian counterpart of put_u32. Callers cast negative int16 samples to uint16_t
// first, so their two's-complement bits are kept.
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}

// A 16-bit PCM WAV file: a 440 Hz sine of the given amplitude in every channel.
void write_tone_wav(const std::string& path, int frames, float amplitude, int channels = 1) {
    std::string data;
    for (int f = 0; f < frames; ++f) {
        // The phase advances by one frame over RATE. Amplitude 0.25 peaks at 0.25 * 32767 =
        // 8191.75, which the int16 cast truncates to 8191.
        const double v = amplitude * std::sin(2.0 * M_PI * 440.0 * f / RATE);
        // The same sample goes into every channel, so a stereo file carries identical left and
        // right data.
        for (int c = 0; c < channels; ++c) put_u16(data, static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0)));
    }
    std::string wav = "RIFF";
    // The RIFF size counts everything after this field: the 4-byte WAVE tag, the 24-byte fmt chunk
    // and the 8-byte data header make 36, plus the sample bytes.
    put_u32(wav, static_cast<uint32_t>(36 + data.size()));
    wav += "WAVEfmt ";
    // The fmt chunk is 16 bytes long: format 1 (PCM), the channel count, the rate, the byte rate
    // RATE * channels * 2, the block align channels * 2, and 16 bits per sample.
    put_u32(wav, 16);
    put_u16(wav, 1);
    put_u16(wav, static_cast<uint16_t>(channels));
    put_u32(wav, RATE);
    put_u32(wav, static_cast<uint32_t>(RATE * channels * 2));
    put_u16(wav, static_cast<uint16_t>(channels * 2));
    put_u16(wav, 16);
    wav += "data";
    put_u32(wav, static_cast<uint32_t>(data.size()));
    wav += data;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any load reads it.
    std::ofstream(path, std::ios::binary) << wav;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Levels {
    double left = 0.0;
    double right = 0.0;
    // Root of the mean square over both channels, so equal channels L = R = x give x.
    double both() const { return std::sqrt((left * left + right * right) / 2.0); }
};

// Renders 16384 frames and returns the RMS of each channel between frames 1024 and 8192,
// after the start-up ramp and inside the 0.2 s tones the tests play; the tones end well
// before the last frame, so each measurement starts from silence.
Levels render_levels() {
    // Interleaved stereo: frame f holds left at index 2f and right at index 2f + 1.
    std::vector<float> out(16384 * 2);
    EXPECT_TRUE(kv_aux_render(out.data(), 16384));
    Levels l;
    for (int f = 1024; f < 8192; ++f) {
        l.left += out[2 * f] * out[2 * f];
        l.right += out[2 * f + 1] * out[2 * f + 1];
    }
    // Frames 1024 to 8191 make 7168 samples per channel, which is the divisor here.
    l.left = std::sqrt(l.left / 7168.0);
    l.right = std::sqrt(l.right / 7168.0);
    // The poll after the render frees voices whose tone has ended, so the next play in a test can
    // reuse them.
    kv_aux_poll();
    return l;
}

// Every test owns a loopback output and a folder of WAV files; the stream-folder test also
// works in that folder, since the folder name is relative to the working directory.
class AuxTest : public ::testing::Test {
protected:
    // The ASSERT ends SetUp when no output opened, so no test body runs against a silent service.
    // The shared tone is 0.2 s long at amplitude 0.25.
    void SetUp() override {
        kv_aux_init(kv_AuxOutput::LOOPBACK);
        ASSERT_TRUE(kv_aux_has_output());
        _tone = _dir.path() + "/tone.wav";
        write_tone_wav(_tone, RATE / 5, 0.25f);
    }
    void TearDown() override {
        // Shutdown must print nothing and must close the output, even when a test leaves tables or
        // voices behind.
        EXPECT_EQ(kd_capture(kv_aux_shutdown), "");
        EXPECT_FALSE(kv_aux_has_output());
    }

    // Members are destroyed after TearDown, so the temporary folder and its WAV files stay in
    // place while the service shuts down.
    kd_TempUserData _env;
    kd_TempDir _dir;
    std::string _tone;
};

// Not positional, so the tests use it as the reference level with no distance gain or pan.
kv_AudioSource at_listener(const std::string& file) {
    kv_AudioSource s;
    s.file = file;
    return s;
}

// Positional source at full level up to min_d, fading linearly to silence at max_d, as the
// attenuation test measures.
kv_AudioSource positioned(const std::string& file, kv_vec2 position, float min_d, float max_d) {
    kv_AudioSource s;
    s.file = file;
    s.positional = true;
    s.position = position;
    s.min_distance = min_d;
    s.max_distance = max_d;
    return s;
}

}  // namespace

TEST_F(AuxTest, StreamFolderGetsOneTablePerWavFile) {
    const std::string stream = _dir.path() + "/assets/audio_stream";
    // A directory whose name ends in .wav must be skipped, not loaded.
    std::filesystem::create_directories(stream + "/nested.wav");
    // Only lower-case .wav names get a table; LOUD.WAV and readme.txt are passed over without any
    // report.
    for (const char* name : {"shot.wav", "walk_0.wav", "LOUD.WAV", "readme.txt"})
        write_tone_wav(stream + "/" + name, 100, 0.1f);
    // A .wav file that cannot be decoded is the only one that produces an error.
    std::ofstream(stream + "/broken.wav") << "not a sound";

    // Folder names are relative to the working directory, so the load runs inside the temporary
    // folder, and the old directory is restored before any check.
    const std::string root = std::filesystem::current_path();
    ASSERT_EQ(chdir(_dir.path().c_str()), 0);
    const std::string out = kd_capture(kv_aux_load_stream_folder);
    ASSERT_EQ(chdir(root.c_str()), 0);

    EXPECT_TRUE(kv_aux_has_sound_table("assets/audio_stream/shot.wav"));
    EXPECT_TRUE(kv_aux_has_sound_table("assets/audio_stream/walk_0.wav"));
    for (const char* name : {"LOUD.WAV", "readme.txt", "nested.wav", "broken.wav"})
        EXPECT_FALSE(kv_aux_has_sound_table(std::string("assets/audio_stream/") + name)) << name;
    // Only the undecodable file is reported.
    EXPECT_EQ(out.rfind("ERROR: Failed loading raw sound data before allocating sound table slots\n"
                        "    -- at: _allocate_sound_table() [kavel/kv_aux:",
                        0),
              0u)
        << out;
    // Searching from offset 1 skips the ERROR at the start, which shows the broken file is
    // reported exactly once.
    EXPECT_EQ(out.find("ERROR", 1), std::string::npos) << out;

    // A name without a table plays nothing and says nothing.
    EXPECT_EQ(kd_capture([] { at_listener("assets/audio_stream/LOUD.WAV").play(); }), "");
    // shot.wav has a table, so playing it takes one voice.
    at_listener("assets/audio_stream/shot.wav").play();
    EXPECT_EQ(kv_aux_count_voices_in_use("assets/audio_stream/shot.wav"), 1);
}

TEST_F(AuxTest, DuplicateTableIsReportedAndTheFirstIsKept) {
    // A voice is started from the first table so that the check below can see the table was kept
    // rather than replaced.
    ASSERT_TRUE(_allocate_sound_table(_tone));
    at_listener(_tone).play();
    bool again = true;
    // again starts as true, so only the duplicate call's own false result can pass the check.
    const std::string out = kd_capture([&] { again = _allocate_sound_table(_tone); });
    EXPECT_FALSE(again);
    // The expected report has a NUL after the condition text. The s suffix keeps the NUL and the
    // text after it inside the std::string instead of ending the literal there.
    EXPECT_TRUE(contains(out, "\t_allocate_sound_table(): Function failed! [COND_TRUE: "
                              "_kva_sound_tables.count(p_file) > 0]\0 (Returning 'false')\n"s))
        << out;
    // A count of 1 shows the playing voice survived the refused second allocation.
    EXPECT_EQ(kv_aux_count_voices_in_use(_tone), 1);
}

TEST_F(AuxTest, MissingTablesAreReportedByTheReportingCalls) {
    const std::string missing = _dir.path() + "/none.wav";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string report;
    };
    // Each helper gets a path with no table. The first three report the failed lookup and return
    // their failure value. Allocation fails earlier, while loading the missing file.
    const std::vector<Case> cases = {
        {"slot", [&] { EXPECT_EQ(_get_available_sound_table_slot(missing), nullptr); },
         "\t_get_available_sound_table_slot(): Function failed! [COND_NULL: _kva_sound_tables.count(p_file)]\0"
         " (Returning 'nullptr')\n"s},
        {"poll", [&] { _poll_sound_table_slots(missing); },
         "\t_poll_sound_table_slots(): Function failed! [COND_NULL: _kva_sound_tables.count(p_file)]\n"},
        {"deallocate", [&] { EXPECT_FALSE(_deallocate_sound_table(missing)); },
         "\t_deallocate_sound_table(): Function failed! [COND_NULL: _kva_sound_tables.count(p_file)]\0"
         " (Returning 'false')\n"s},
        {"allocate", [&] { EXPECT_FALSE(_allocate_sound_table(missing)); },
         "ERROR: Failed loading raw sound data before allocating sound table slots\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = kd_capture(c.call);
        EXPECT_TRUE(contains(out, c.report)) << out;
    }
    // None of the calls, allocation included, leaves a table behind.
    EXPECT_FALSE(kv_aux_has_sound_table(missing));
}

TEST_F(AuxTest, VoicesAreExhaustedAtTwoHundredFiftySixAndFreedByThePollAfterTheyEnd) {
    const std::string blip = _dir.path() + "/blip.wav";
    // 256 frames is far shorter than the 2048 frames rendered below, so every voice has ended
    // after that render.
    write_tone_wav(blip, 256, 0.01f);
    ASSERT_TRUE(_allocate_sound_table(blip));

    const std::string out = kd_capture([&] {
        // Plays one more time than a table has voices.
        for (int i = 0; i < KV_AUX_VOICES_PER_TABLE + 1; ++i) at_listener(blip).play();
    });
    EXPECT_EQ(out, "");  // the 257th is dropped silently
    // All voices are taken, so no slot is left to hand out.
    EXPECT_EQ(kv_aux_count_voices_in_use(blip), 256);
    EXPECT_EQ(_get_available_sound_table_slot(blip), nullptr);

    kv_aux_poll();  // nothing has been mixed yet: all still playing
    EXPECT_EQ(kv_aux_count_voices_in_use(blip), 256);

    std::vector<float> out_frames(2048 * 2);
    ASSERT_TRUE(kv_aux_render(out_frames.data(), 2048));
    // Ended, but not free before the next poll.
    at_listener(blip).play();
    EXPECT_EQ(kv_aux_count_voices_in_use(blip), 256);

    // This poll sees all 256 voices ended and frees them together.
    kv_aux_poll();
    EXPECT_EQ(kv_aux_count_voices_in_use(blip), 0);
    // The first voice in index order is handed out again.
    kv_AuxVoice* first = _get_available_sound_table_slot(blip);
    ASSERT_NE(first, nullptr);
    _poll_sound_table_slots(blip);  // never started: free again at once
    EXPECT_EQ(_get_available_sound_table_slot(blip), first);
}

TEST_F(AuxTest, TheLowestFreeVoiceIsHandedOutFirst) {
    ASSERT_TRUE(_allocate_sound_table(_tone));
    at_listener(_tone).play();                                 // voice 0 plays on
    kv_AuxVoice* idle = _get_available_sound_table_slot(_tone);  // voice 1 is taken but never started
    at_listener(_tone).play();                                 // voice 2 plays on
    // The poll frees voice 1 because it was taken but never started; voices 0 and 2 are still
    // playing.
    kv_aux_poll();
    EXPECT_EQ(kv_aux_count_voices_in_use(_tone), 2);
    // Voice 1 is now the lowest free voice, so it comes back first. The next request gets voice 3,
    // making four in use: two playing and two taken.
    EXPECT_EQ(_get_available_sound_table_slot(_tone), idle);
    kv_AuxVoice* next = _get_available_sound_table_slot(_tone);
    EXPECT_NE(next, idle);
    EXPECT_EQ(kv_aux_count_voices_in_use(_tone), 4);
}

TEST_F(AuxTest, PoolIndexOutOfRangeIsReportedAndPlaysNothing) {
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        files.push_back(_dir.path() + "/" + name);
        write_tone_wav(files.back(), 100, 0.1f);
        ASSERT_TRUE(_allocate_sound_table(files.back()));
    }
    // 3 is one past the last index of the three-file pool and -1 is below zero; play() refuses
    // both in its range check.
    for (int32_t index : {3, -1}) {
        kv_AudioSource s;
        s.set_pool(files);
        s.set_pool_index(index);
        const std::string out = kd_capture([&] { s.play(); });
        EXPECT_TRUE(contains(out, "\tplay(): Function failed! [COND_TRUE: "
                                  "!KV_IN_RANGE(_aux_pool_idx, 0, _aux_pool.aux_pool.size() - 1)]\n"))
            << out;
        // A refused play leaves the source's file empty and starts no voice on any table.
        EXPECT_TRUE(s.file.empty());
    }
    for (const std::string& f : files) EXPECT_EQ(kv_aux_count_voices_in_use(f), 0);

    kv_AudioSource s;
    s.set_pool(files);
    s.set_pool_index(1);
    // Index 1 copies files[1] into s.file, and only that table gets a voice.
    s.play();
    EXPECT_EQ(s.file, files[1]);
    EXPECT_EQ(kv_aux_count_voices_in_use(files[1]), 1);
    EXPECT_EQ(kv_aux_count_voices_in_use(files[0]), 0);
}

TEST_F(AuxTest, LinearAttenuationBetweenMinimumAndMaximumDistance) {
    ASSERT_TRUE(_allocate_sound_table(_tone));
    const kv_vec2 listener{300.0f, -40.0f};
    kv_aux_set_listener_position(listener);
    const float min_d = 100.0f, max_d = 500.0f;

    // Straight ahead on the screen (no pan), at distance d.
    auto level_at = [&](float d) {
        // The source sits d units straight above the listener at the same x, so only distance
        // changes the level.
        positioned(_tone, {listener.x, listener.y - d}, min_d, max_d).play();
        return render_levels().both();
    };
    // The level at min_d is the reference; every later level is divided by it.
    const double full = level_at(min_d);
    ASSERT_GT(full, 0.02);
    struct Case {
        float distance;
        double gain;
    };
    // Gain is 1 up to min_d and then falls linearly. At 300 it is (500 - 300) / (500 - 100) = 0.5.
    // It is 0 from max_d on.
    for (const Case& c : std::vector<Case>{{50.0f, 1.0}, {100.0f, 1.0}, {300.0f, 0.5}, {500.0f, 0.0}, {900.0f, 0.0}}) {
        SCOPED_TRACE(c.distance);
        EXPECT_NEAR(level_at(c.distance) / full, c.gain, 0.03);
    }

    // On the listener itself it sounds like a sound played at the listener.
    positioned(_tone, listener, min_d, max_d).play();
    const double on_listener = render_levels().both();
    at_listener(_tone).play();
    // Ratio near 1: a positional sound at distance zero matches a sound played at the listener.
    EXPECT_NEAR(on_listener / render_levels().both(), 1.0, 0.03);

    // A voice played at the listener ignores the distances its previous use left behind.
    positioned(_tone, {listener.x, listener.y - 450.0f}, min_d, max_d).play();
    // The render and the poll inside render_levels free that voice, so the next play takes it
    // again with the 450-unit setup still stored in it.
    render_levels();
    at_listener(_tone).play();
    EXPECT_NEAR(render_levels().both() / on_listener, 1.0, 0.03);
}

TEST_F(AuxTest, LeftAndRightFollowTheListenerX) {
    ASSERT_TRUE(_allocate_sound_table(_tone));
    // The source is at x = 500. A listener at 300 puts it to the right and a listener at 700 puts
    // it to the left, both 200 units away, well inside 50 to 1000.
    const kv_AudioSource source = positioned(_tone, {500.0f, 200.0f}, 50.0f, 1000.0f);
    struct Case {
        float listener_x;
        bool louder_right;
    };
    for (const Case& c : std::vector<Case>{{300.0f, true}, {700.0f, false}}) {
        SCOPED_TRACE(c.listener_x);
        kv_aux_set_listener_position({c.listener_x, 200.0f});
        // Each case plays a fresh copy, so every play starts from the same source fields.
        kv_AudioSource s = source;
        s.play();
        const Levels l = render_levels();
        const double near = c.louder_right ? l.right : l.left;
        const double far = c.louder_right ? l.left : l.right;
        EXPECT_GT(near, 0.02);
        // The near channel must be more than three times the far channel.
        EXPECT_GT(near, 3.0 * far) << l.left << " " << l.right;
    }
}

TEST_F(AuxTest, StereoFilesAreMixedToMonoSoTheyCanBePositioned) {
    const std::string stereo = _dir.path() + "/stereo.wav";
    // Same samples in both channels and the same amplitude as _tone, so the mono mix can be
    // compared with _tone directly.
    write_tone_wav(stereo, RATE / 5, 0.25f, 2);
    ASSERT_TRUE(_allocate_sound_table(stereo));
    ASSERT_TRUE(_allocate_sound_table(_tone));
    at_listener(stereo).play();
    const double stereo_level = render_levels().both();
    at_listener(_tone).play();
    // After mixing to mono, the stereo file plays at the level of the mono tone.
    EXPECT_NEAR(stereo_level / render_levels().both(), 1.0, 0.03);

    kv_aux_set_listener_position({0.0f, 0.0f});
    // With the source 200 units left of a listener at the origin, the mono signal must then pan
    // mostly to the left.
    positioned(stereo, {-200.0f, 0.0f}, 50.0f, 1000.0f).play();
    const Levels l = render_levels();
    EXPECT_GT(l.left, 3.0 * l.right);
}

// Without a usable device the game runs silent after one report. OpenAL Soft reads its
// driver list once per process, so each case runs in a fresh copy of this test program.
TEST(AuxDevice, WithoutADeviceTheServiceIsSilentAfterOneReport) {
    // The threadsafe style runs the child in a new execution of the test binary, so OpenAL Soft
    // reads ALSOFT_DRIVERS afresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd_TempUserData env;
            kd_TempDir dir;
            setenv("ALSOFT_DRIVERS", "none", 1);
            const std::string tone = dir.path() + "/tone.wav";
            write_tone_wav(tone, 100, 0.1f);
            const std::string init_out = kd_capture([] { kv_aux_init(); });
            const std::string later_out = kd_capture([&] {
                // Allocation must fail without a device; exit code 3 marks a table that was
                // allocated anyway.
                if (_allocate_sound_table(tone)) std::exit(3);
                at_listener(tone).play();
                kv_aux_set_listener_position({1.0f, 2.0f});
                kv_aux_poll();
                // Every later call, the stream-folder load included, must print nothing.
                kv_aux_load_stream_folder();
                kv_aux_shutdown();
            });
            const bool reported_once =
                init_out.find("\tkv_aux_init(): Function failed! [COND_TRUE: auxinit_fail]\n") != std::string::npos &&
                init_out.find("ERROR", 1) == std::string::npos;
            float mix[32];
            const bool silent = !kv_aux_has_output() && !kv_aux_render(mix, 16);
            std::exit(silent && reported_once && later_out.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AuxDevice, APlaybackDeviceOpensQuietly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kd_TempUserData env;
            kd_TempDir dir;
            setenv("ALSOFT_DRIVERS", "null", 1);  // OpenAL Soft's device that plays to nowhere
            const std::string tone = dir.path() + "/tone.wav";
            write_tone_wav(tone, 100, 0.1f);
            const std::string out = kd_capture([&] {
                kv_aux_init();
                // Exit codes 3 and 4 separate a missing output or table from a voice that did not
                // start. Exit code 0 requires nothing printed and the output closed after
                // shutdown.
                if (!kv_aux_has_output() || !_allocate_sound_table(tone)) std::exit(3);
                at_listener(tone).play();
                if (kv_aux_count_voices_in_use(tone) != 1) std::exit(4);
                kv_aux_poll();
                kv_aux_shutdown();
            });
            std::exit(out.empty() && !kv_aux_has_output() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(AuxTest, TheCurrentCameraCarriesTheListener) {
    ASSERT_TRUE(_allocate_sound_table(_tone));
    kv_wmgr_instantiate_display(new kd_ScriptedDisplay());
    wtree_init();
    auto* camera = new gm_Camera();
    wtree_get_root()->add_child(camera);
    // With this camera current, the frame update sets the listener to the camera's position.
    gm_Camera::set_current(camera, true);
    const kv_vec2 spot{1000.0f, 700.0f};
    const kv_AudioSource source = positioned(_tone, spot, 50.0f, 500.0f);

    camera->position = spot;
    // The frame update moves the listener to the camera before the play, so the sound starts right
    // at the listener.
    wtree_frame_update();
    kv_AudioSource s = source;
    s.play();
    const double near_camera = render_levels().both();

    // The camera moves far away: the same sound at the same spot is out of hearing.
    camera->position = {spot.x + 2000.0f, spot.y - 1500.0f};
    wtree_frame_update();
    // Assigning source again resets s before the second play.
    s = source;
    s.play();
    const double far_from_camera = render_levels().both();

    EXPECT_GT(near_camera, 0.02);
    // The camera is now sqrt(2000² + 1500²) = 2500 units from the sound, past max_d 500, so the
    // level must fall below 5% of the near level.
    EXPECT_LT(far_from_camera, near_camera * 0.05);
    // The tree teardown's output is captured and discarded, then the window is closed.
    kd_capture([] { wtree_teardown(); });
    kv_wmgr_close_window();
}
