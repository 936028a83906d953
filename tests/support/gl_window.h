// The fixture of the tests that draw through a real GL driver in a real window (under Xvfb):
// window and object tree up before each test, down after it, and pixels read back from the
// frame drawn but not yet presented. The window opens with the fixed-function driver unless a
// derived fixture creates another.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "kavel/kgl/kgl_video_gl.h"
#include "kavel/kv_display_glfw.h"

struct kd_Rgb {
    int r, g, b;
    bool operator==(const kd_Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const kd_Rgb& c);
// Equal within the rounding of the software rasteriser.
bool kd_near(kd_Rgb a, kd_Rgb b);

class kd_GLWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual kgl_VideoDriver* create_driver() { return new kgl_VideoDriver_OpenGL(); }
    // The colour of window pixel (x, y), y down.
    kd_Rgb pixel(int x, int y) const;

    kgl_VideoDriver* video = nullptr;
    kgl_VideoDriver_OpenGL* driver = nullptr;  // the same driver, when it is the fixed-function one
    kv_Display_GLFW* display = nullptr;
};
