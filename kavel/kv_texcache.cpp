/*
 * Caches textures by path with a use count, and keeps a second map from each non-zero texture id
 * back to its path so that releases by id find the entry. A load creates the texture through the
 * current video driver only on a miss. An unload counts down and deletes on the last use, and
 * clearing drops everything at once.
 */
#include "kavel/kv_texcache.h"

#include <unordered_map>

#include "kavel/kv_msg.h"

namespace {

struct CacheEntry {
    kgl_Texture texture;
    uint32_t uses = 0;
};

std::unordered_map<kv_str, CacheEntry> g_cache;
// Non-zero ids are unique to one entry; releases find it here without a scan.
std::unordered_map<uint32_t, kv_str> g_path_of_id;

void delete_texture(const kgl_Texture& texture) {
    if (kgl_VideoDriver* vd = kgl_get_video_driver()) vd->kgl_delete_texture(texture);
}

}  // namespace

kgl_Texture kgl_load_texture_cached(const kv_str& path, int32_t wrap_mode) {
    auto it = g_cache.find(path);
    if (it != g_cache.end()) {
        // A failed load's zero texture keeps zero uses and never enters the id map, so later loads
        // of that path neither count nor retry.
        if (it->second.texture.id != 0) ++it->second.uses;
        return it->second.texture;
    }
    kgl_VideoDriver* vd = kgl_get_video_driver();
    KV_FAIL_COND_NULL_V(vd, kgl_Texture());
    const kgl_Texture texture = vd->kgl_create_texture(path, wrap_mode);
    g_cache.emplace(path, CacheEntry{texture, texture.id != 0 ? 1u : 0u});
    if (texture.id != 0) g_path_of_id[texture.id] = path;
    return texture;
}

void kgl_unload_texture_cached(uint32_t texture_id) {
    const auto by_id = g_path_of_id.find(texture_id);
    if (by_id == g_path_of_id.end()) return;
    const auto it = g_cache.find(by_id->second);
    // Entries reached through the id map always hold at least one use: they start at 1 and are
    // erased on reaching 0, so this never wraps.
    if (--it->second.uses > 0) return;
    delete_texture(it->second.texture);
    g_cache.erase(it);
    g_path_of_id.erase(by_id);
}

size_t kgl_texture_cache_size() { return g_cache.size(); }

void kgl_clear_texture_cache() {
    for (const auto& [path, entry] : g_cache)
        if (entry.texture.id != 0) delete_texture(entry.texture);
    g_cache.clear();
    g_path_of_id.clear();
}
