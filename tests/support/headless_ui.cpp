/*
 * Prepares the UI library for tests without back-ends, and checks a sub-window's fields one by one
 * against expected values.
 */
#include "tests/support/headless_ui.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include "kavel/gm_ui.h"
#include "kavel/kv_imgui.h"

void kd_headless_ui_setup(kv_vec2 display_size) {
    kv_imgui_setup();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(display_size.x, display_size.y);
    io.DeltaTime = 1.0f / 60.0f;
    // Key k is mapped to slot k, so tests can pass key codes straight through.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the atlas's pixels builds it; the pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

void kd_expect_window_settings(const kd_WindowSettings& expected) {
    // Every failure below is tagged with the window's title, so a failure shows which window it
    // came from.
    SCOPED_TRACE(expected.title);
    const UI_SubWindow& w = *expected.window;
    EXPECT_EQ(w.title, expected.title);
    EXPECT_EQ(w.size, expected.size);
    EXPECT_EQ(w.pivot, expected.pivot);
    EXPECT_EQ(w.closable, expected.closable);
    EXPECT_EQ(w.size_condition, expected.size_condition);
    EXPECT_EQ(w.position_condition, expected.position_condition);
    EXPECT_EQ(w.window_flags, expected.flags);
    EXPECT_EQ(w.position, expected.position);
}
