/*
 * Builds and releases a GL framebuffer whose colour attachment 0 is a single RGBA8 texture that is
 * linearly filtered and clamped to its edges.
 */
#include "kavel/kgl/kgl_offscreen_target.h"

#ifdef __EMSCRIPTEN__
#include <GLES3/gl3.h>
#else
#include <epoxy/gl.h>
#endif

#include "kavel/kv_msg.h"

void kgl_OffscreenTarget::create(int32_t width, int32_t height) {
    glGenFramebuffers(1, &framebuffer);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The null data pointer allocates storage without uploading any pixels.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // The status is read while the framebuffer is still bound, before both bindings are reset to
    // 0.
    const bool fb_succ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    // Releasing before the report means a failed target holds no GL objects and both of its ids
    // are 0.
    if (!fb_succ) release();
    KV_FAIL_COND_TRUE(!fb_succ);
}

void kgl_OffscreenTarget::release() {
    if (texture) glDeleteTextures(1, &texture);
    if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
    // With both ids zeroed, a second release issues no GL calls.
    texture = 0;
    framebuffer = 0;
}
