// Every picture and sound the game loads is shipped and decodes: those the documents under cfg/
// name, and those the code names by a literal path.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stb/stb_image.h>

#include "libgame/kd_map/kd_map.h"
#include "tests/support/test_env.h"

namespace {

// Paths the code loads by a literal: the map's grid and the client's characters, shots,
// effects, HUD, editor and menu pictures and footsteps.
const char* const CODE_PATHS[] = {
    KD_Map::GRID_TEXTURE,
    "assets/character/body.png",
    "assets/character/body_shadow.png",
    "assets/character/armv2.png",
    "assets/character/armv2_cut.png",
    "assets/weapons/ammo/bullet00_64x.png",
    "assets/blood_particles.png",
    "assets/smoke_particles2.png",
    "assets/circle_x32.png",
    "assets/hud/heart_full.png",
    "assets/hud/heart_1.png",
    "assets/hud/heart_2.png",
    "assets/hud/heart_3.png",
    "assets/hud/heart_4.png",
    "assets/hud/heart_5.png",
    "assets/hud/heart_empty.png",
    "assets/transform_gizmo.png",
    "assets/KELDRIFT/nman_keldrift_cropped.png",
    "assets/audio_stream/walk_0.wav",
    "assets/audio_stream/walk_1.wav",
    "assets/audio_stream/walk_2.wav",
    "assets/audio_stream/walk_3.wav",
    "assets/audio_stream/walk_4.wav",
    "assets/audio_stream/walk_5.wav",
    "assets/audio_stream/walk_6.wav",
};

// Every quoted "assets/..." string in every document under cfg/, whatever field holds it.
std::set<std::string> document_paths() {
    std::set<std::string> paths;
    const std::regex quoted("\"(assets/[^\"]+)\"");
    for (const auto& entry : std::filesystem::directory_iterator("cfg")) {
        if (entry.path().extension() != ".xcf") continue;
        const std::string text = kd_read_file(entry.path().string());
        for (std::sregex_iterator m(text.begin(), text.end(), quoted), end; m != end; ++m) paths.insert((*m)[1]);
    }
    return paths;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct SoundFormat {
    int channels = 0;
    int rate = 0;
    int format = 0;
    bool operator<(const SoundFormat& o) const {
        return std::tie(channels, rate, format) < std::tie(o.channels, o.rate, o.format);
    }
};

}  // namespace

TEST(ShippedAssets, EveryNamedPictureAndSoundExistsAndDecodes) {
    std::set<std::string> paths = document_paths();
    ASSERT_GT(paths.size(), 40u) << "the documents under cfg/ name the prefab, map and weapon files";
    paths.insert(std::begin(CODE_PATHS), std::end(CODE_PATHS));

    std::set<SoundFormat> sound_formats;
    int pictures = 0, sounds = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "missing";
        if (ends_with(path, ".png")) {
            int w = 0, h = 0, channels = 0;
            stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 0);
            ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
            stbi_image_free(pixels);
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
            // Every picture is laid over something (ground, prefab, HUD), so each carries alpha.
            EXPECT_EQ(channels, 4) << "no alpha";
            ++pictures;
        } else if (ends_with(path, ".wav")) {
            SF_INFO info{};
            SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
            ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
            std::vector<short> samples(static_cast<size_t>(info.frames * info.channels));
            const sf_count_t read = sf_readf_short(file, samples.data(), info.frames);
            sf_close(file);
            EXPECT_GT(info.frames, 0);
            EXPECT_EQ(read, info.frames);
            sound_formats.insert({info.channels, info.samplerate, info.format});
            ++sounds;
        } else {
            ADD_FAILURE() << "neither a picture nor a sound";
        }
    }
    EXPECT_GT(pictures, 40);
    EXPECT_GT(sounds, 12);
    EXPECT_EQ(sound_formats.size(), 1u) << "footsteps and shots share one format";
}
