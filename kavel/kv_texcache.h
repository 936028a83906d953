// Textures shared by path: sprites and maps load through here, so one file is decoded and
// uploaded once. Every load is one use of the texture; releasing the last use deletes it, so
// that no part frees a texture that another part still draws.
#pragma once

#include "kavel/kgl/kgl_video.h"

// The cached texture of the path, created by the video driver on first use; one more use of
// it. The wrap mode matters only for that first load. A failed load is cached as the zero
// texture, which has no uses to count and is never deleted.
kgl_Texture kgl_load_texture_cached(const kv_str& path, int32_t wrap_mode);
// Gives back one use of the texture; the last one deletes it and drops its entry. The zero
// texture and ids the cache does not hold (any more) are ignored.
void kgl_unload_texture_cached(uint32_t texture_id);
size_t kgl_texture_cache_size();
// Deletes every cached texture whatever its uses and empties the cache: for a GL context that
// is about to go, whose texture ids would mean nothing to the next one.
void kgl_clear_texture_cache();
