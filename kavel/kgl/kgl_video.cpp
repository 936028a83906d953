#include "kavel/kgl/kgl_video.h"

#include <cctype>

#include "kavel/kv_msg.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

kgl_Color kgl_Color::from_string(const kv_str& text) {
    const kgl_Color black{0, 0, 0, 1};
    if (text.empty()) return black;
    kv_str hex = text[0] == '#' ? text.substr(1) : text;
    if (hex.size() == 3 || hex.size() == 4) {
        kv_str doubled;
        for (char c : hex) doubled.append(2, c);
        hex = doubled;
    }
    if (hex.size() != 6 && hex.size() != 8) {
        kv_print("kgl_Color: Invalid color code: %s\n", text.c_str());
        return black;
    }
    uint8_t bytes[4];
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
    const uint8_t* rgb = has_alpha ? bytes + 1 : bytes;
    const uint8_t alpha = has_alpha ? bytes[0] : 255;
    return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, alpha / 255.0f};
}
