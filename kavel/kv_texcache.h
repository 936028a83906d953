// Textures shared by path: sprites and maps load through here, so one file is decoded and
// uploaded once. Entries live until released by texture id.
#pragma once

#include "kavel/kgl/kgl_video.h"

// The cached texture of the path, created by the video driver on first use. The wrap mode
// matters only for that first load. A failed load is cached as the zero texture too.
kgl_Texture kgl_load_texture_cached(const kv_str& path, int32_t wrap_mode);
// Deletes the texture and drops every entry that holds its id.
void kgl_unload_texture_cached(uint32_t texture_id);
size_t kgl_texture_cache_size();
// Deletes every cached texture and empties the cache: for a GL context that is about to go,
// whose texture ids would mean nothing to the next one.
void kgl_clear_texture_cache();
