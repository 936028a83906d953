/*
 * Helpers shared by the GL drivers. They decode image files through stb_image into four-channel
 * pixels with the bottom row first. They compute texture-coordinate ranges for whole, region and
 * tiled quads, and apply flipping. They also parse hex colour codes.
 */
#include "kavel/kgl/kgl_video.h"

#include <stb/stb_image.h>

#include <cctype>
#include <cstdio>
#include <utility>

#include "kavel/kv_msg.h"

namespace {

// Returning -1 for a non-hex character lets from_string reject the whole code.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// stb_image reads through these from an open file.
int file_read(void* user, char* data, int size) {
    // fread returns the number of bytes actually read, which is short at the end of the file.
    return static_cast<int>(std::fread(data, 1, static_cast<size_t>(size), static_cast<std::FILE*>(user)));
}
void file_skip(void* user, int n) { std::fseek(static_cast<std::FILE*>(user), n, SEEK_CUR); }
int file_eof(void* user) { return std::feof(static_cast<std::FILE*>(user)); }

// A flip swaps the ends of the range, which mirrors the image under any wrap mode.
kgl_TexRange flipped(kgl_TexRange range, const kgl_DrawParams& params) {
    if (params.flip_x) std::swap(range.s0, range.s1);
    if (params.flip_y) std::swap(range.t0, range.t1);
    return range;
}
}  // namespace

bool kgl_load_image(const kv_str& path, kgl_Image& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // This setting is global to stb_image, so every later load in the process also gets the bottom
    // row first.
    stbi_set_flip_vertically_on_load(1);
    int width = 0, height = 0, channels = 0;
    const stbi_io_callbacks callbacks{file_read, file_skip, file_eof};
    // Asking for 4 channels always gives RGBA pixels; `channels` still receives the file's own
    // count.
    unsigned char* pixels = stbi_load_from_callbacks(&callbacks, f, &width, &height, &channels, 4);
    std::fclose(f);
    if (!pixels) return false;
    out.width = width;
    out.height = height;
    out.channels = channels;
    // The buffer holds width × height × 4 bytes because 4 channels were requested. The size_t
    // casts keep the product from overflowing int.
    out.rgba.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    stbi_image_free(pixels);
    return true;
}

kgl_TexRange kgl_texture_range(const kgl_DrawParams& params, const kgl_Texture& texture) {
    const float w = static_cast<float>(texture.width), h = static_cast<float>(texture.height);
    kgl_TexRange range;
    // Texel coordinates are divided by the texture size. The region {0, 0, 32, 16} on a 64×32
    // texture gives 0, 0, 0.5, 0.5. With the region off or a zero size, the range stays at 0..1.
    if (params.region_enabled && w > 0.0f && h > 0.0f)
        range = {params.region[0] / w, params.region[1] / h, params.region[2] / w, params.region[3] / h};
    return flipped(range, params);
}

kgl_TexRange kgl_tiled_range(const kgl_DrawParams& params, const kgl_Texture& texture, kv_vec2 size) {
    kgl_TexRange range;
    // One texel per unit: a 128-unit width over a 32-texel texture gives s1 = 4, that is four
    // repeats under a repeating wrap mode.
    range.s1 = texture.width > 0 ? size.x / static_cast<float>(texture.width) : 0.0f;
    range.t1 = texture.height > 0 ? size.y / static_cast<float>(texture.height) : 0.0f;
    return flipped(range, params);
}

kgl_Color kgl_Color::from_string(const kv_str& text) {
    const kgl_Color black{0, 0, 0, 1};
    if (text.empty()) return black;
    // Stripping the "#" means "#" on its own leaves an empty code, which the length check rejects
    // with a message. Empty text returns black without any message.
    kv_str hex = text[0] == '#' ? text.substr(1) : text;
    if (hex.size() == 3 || hex.size() == 4) {
        kv_str doubled;
        // Each shorthand digit is doubled, so "f0a" becomes "ff00aa". Four digits become eight and
        // are read with alpha first: "8f00" gives alpha 0x88 and full red.
        for (char c : hex) doubled.append(2, c);
        hex = doubled;
    }
    // Lengths such as 5 or 7 digits are rejected here.
    if (hex.size() != 6 && hex.size() != 8) {
        kv_print("kgl_Color: Invalid color code: %s\n", text.c_str());
        return black;
    }
    uint8_t bytes[4];
    // Reads three bytes for six digits, or four for eight.
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        const int hi = hex_value(hex[i * 2]);
        const int lo = hex_value(hex[i * 2 + 1]);
        if (hi < 0 || lo < 0) {
            kv_print("kgl_Color: invalid hex code: %s\n", text.c_str());
            return black;
        }
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // Eight digits are AARRGGBB; six are RRGGBB with full alpha.
    const bool has_alpha = hex.size() == 8;
    // For "80ff0000", alpha is 128/255 ≈ 0.502, red is 1, and green and blue are 0.
    const uint8_t* rgb = has_alpha ? bytes + 1 : bytes;
    const uint8_t alpha = has_alpha ? bytes[0] : 255;
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, alpha / 255.0f};
}
