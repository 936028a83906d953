#include "kavel/kv_texcache.h"

#include <unordered_map>

#include "kavel/kv_msg.h"

namespace {
std::unordered_map<kv_str, kgl_Texture> g_cache;
}

kgl_Texture kgl_load_texture_cached(const kv_str& path, int32_t wrap_mode) {
    auto it = g_cache.find(path);
    if (it != g_cache.end()) return it->second;
    kgl_VideoDriver* vd = kgl_get_video_driver();
    KV_FAIL_COND_NULL_V(vd, kgl_Texture());
    const kgl_Texture texture = vd->kgl_create_texture(path, wrap_mode);
    g_cache.emplace(path, texture);
    return texture;
}

void kgl_unload_texture_cached(uint32_t texture_id) {
    kgl_VideoDriver* vd = kgl_get_video_driver();
    bool deleted = false;
    for (auto it = g_cache.begin(); it != g_cache.end();) {
        if (it->second.id != texture_id) {
            ++it;
            continue;
        }
        // Several paths may share one id; the GL texture itself is deleted once.
        if (vd && !deleted && texture_id != 0) {
            vd->kgl_delete_texture(it->second);
            deleted = true;
        }
        it = g_cache.erase(it);
    }
}

size_t kgl_texture_cache_size() { return g_cache.size(); }

void kgl_clear_texture_cache() {
    while (!g_cache.empty()) kgl_unload_texture_cached(g_cache.begin()->second.id);
}
