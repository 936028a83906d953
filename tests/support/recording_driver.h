// A video driver that records what would be drawn, on top of the software matrix stack:
// for draw-order, sprite and texture-cache tests and the draw-pass benchmark.
#pragma once

#include <string>
#include <vector>

#include "kavel/kgl/kgl_video_null.h"

struct kd_DrawRecord {
    std::string kind;  // "texture", "texture_rect", "rect", ...
    uint32_t texture_id = 0;
    kv_vec2 position;  // translation of the model-view matrix at the draw
    kgl_Color tint;
    kv_vec2 size;
};

class kd_RecordingDriver : public kgl_VideoDriver_Null {
public:
    std::vector<kd_DrawRecord> draws;
    std::vector<std::string> created_paths;
    std::vector<uint32_t> deleted_ids;
    bool record = true;  // off: count only (benchmarks)
    size_t draw_count = 0;

    void draw_texture(const kgl_Texture& texture, kgl_Color tint) override { add("texture", texture.id, tint, {}); }
    void kgl_draw_texture_rect(const kgl_Texture& texture, kgl_Color tint, kv_vec2 size, int32_t) override {
        add("texture_rect", texture.id, tint, size);
    }
    kgl_Texture kgl_create_texture(const kv_str& path, int32_t) override {
        created_paths.push_back(path);
        return {16, 8, static_cast<uint32_t>(created_paths.size())};
    }
    void kgl_delete_texture(const kgl_Texture& texture) override { deleted_ids.push_back(texture.id); }

private:
    void add(const char* kind, uint32_t id, kgl_Color tint, kv_vec2 size) {
        ++draw_count;
        if (!record) return;
        const kv_mat4 m = get_modelview_matrix();  // column-major
        draws.push_back({kind, id, {m[12], m[13]}, tint, size});
    }
};
