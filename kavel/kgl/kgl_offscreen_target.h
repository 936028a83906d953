// The off-screen colour target that the GL drivers keep: a framebuffer with one RGBA8 texture.
#pragma once

#include <cstdint>

struct kgl_OffscreenTarget {
    uint32_t framebuffer = 0;
    uint32_t texture = 0;

    // Needs a current context. Leaves no framebuffer and no 2-D texture bound; a target the GL
    // cannot complete is reported and leaves both ids 0.
    void create(int32_t width, int32_t height);
    // Needs a current context when the ids are set.
    void release();
};
