#include "tests/support/headless_ui.h"

#include <imgui.h>

#include "kavel/kv_imgui.h"

void kd_headless_ui_setup(kv_vec2 display_size) {
    kv_imgui_setup();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(display_size.x, display_size.y);
    io.DeltaTime = 1.0f / 60.0f;
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}
