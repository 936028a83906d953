// The UI step run without back-ends: the context and fonts are real, the display size and the
// keys are set by hand, and the library's own assertions stay on.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "kavel/gm_ui.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_pfstat.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/headless_ui.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

// Keys are mapped one to one onto the first key slots, as a back-end would map its own codes.
constexpr int ENTER_SLOT = ImGuiKey_Enter;
std::vector<std::string> g_handed_off;

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv_wmgr_instantiate_display(new kd_ScriptedDisplay());
        kv_wmgr_set_video_driver(&driver);
        kv_input_init();
        kd_headless_ui_setup({1920, 1080});
        g_handed_off.clear();
        kv_set_console_handoff(nullptr);
        wtree_init();
    }
    void TearDown() override {
        kd_StdoutCapture cap;
        cap.start();
        wtree_teardown();
        cap.stop();
        kv_imgui_shutdown();
        kv_imgui_console_clear();
        kv_imgui_set_console_visible(false);
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
    }
    // One frame as the tree runs it, then the end of the input frame.
    void frame() {
        wtree_frame_update();
        kv_input_end_frame();
    }
    void press(const char* key) {
        kv_input_on_key_press(kv_input_key_code(key));
        kv_input_on_key_release(kv_input_key_code(key));
    }
    void press_enter() {
        ImGui::GetIO().KeysDown[ENTER_SLOT] = true;
        frame();
        ImGui::GetIO().KeysDown[ENTER_SLOT] = false;
        frame();
    }
    void open_console_with_focus() {
        press("KEY_GRAVE_ACCENT");
        frame();  // opens; the focus request lands in the next frame
        frame();
    }
    kd_RecordingDriver driver;
};

}  // namespace

TEST_F(UiTest, FontTableHasTheDefaultAndEveryFamilySize) {
    EXPECT_EQ(kv_imgui_font_count(), 28);
    const std::pair<const char*, std::vector<int>> families[] = {
        {"Arial", {12, 18, 24, 32}},          {"Arial-Bold", {12, 18, 24, 32, 48}},
        {"Arial-Black", {12, 18, 24, 32}},    {"uni_sans_heavy", {12, 18, 24, 32, 48, 64}},
        {"SpaceMono-Regular", {12, 18, 24, 32}}, {"SpaceMono-Bold", {12, 18, 24, 32}},
    };
    for (const auto& [family, sizes] : families)
        for (int size : sizes) {
            kv_ui_font font = kv_imgui_get_font(family, size);
            ASSERT_NE(font, nullptr) << family << size;
            EXPECT_FLOAT_EQ(font->FontSize, static_cast<float>(size));
        }
    EXPECT_EQ(kv_imgui_get_font("Arial", 13), nullptr);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault
                                                                         : ImGui::GetIO().Fonts->Fonts[0]);
}

TEST_F(UiTest, ConsoleLinesAreMarkedAndBounded) {
    console_add_text("first\nsecond");
    console_add_text("");
    ASSERT_EQ(kv_imgui_console_lines().size(), 2u);
    EXPECT_EQ(kv_imgui_console_lines()[0], "> first\n> second");
    EXPECT_EQ(kv_imgui_console_lines()[1], "> ");

    for (size_t i = 0; i < KV_CONSOLE_MAX_LINES + 10; ++i) console_add_text(std::to_string(i));
    EXPECT_EQ(kv_imgui_console_lines().size(), KV_CONSOLE_MAX_LINES);
    EXPECT_EQ(kv_imgui_console_lines().front(), "> 10");

    // The lines are shown in the open console, one text row per output line.
    open_console_with_focus();
    ImGuiWindow* output = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).find("console/output") == 0) output = w;
    ASSERT_NE(output, nullptr);
    EXPECT_GT(output->ContentSize.y, static_cast<float>(KV_CONSOLE_MAX_LINES) * ImGui::GetTextLineHeight() * 0.9f);
}

TEST_F(UiTest, GraveAccentAndF8ToggleTheirWindows) {
    EXPECT_FALSE(kv_imgui_console_visible());
    press("KEY_GRAVE_ACCENT");
    frame();
    EXPECT_TRUE(kv_imgui_console_visible());
    frame();
    EXPECT_TRUE(kv_imgui_console_visible());
    press("KEY_GRAVE_ACCENT");
    frame();
    EXPECT_FALSE(kv_imgui_console_visible());

    press("KEY_F8");
    frame();
    EXPECT_TRUE(kv_imgui_perf_window_visible());
    EXPECT_NE(ImGui::FindWindowByName("Performance Stats (kv_pfstat)"), nullptr);
    frame();  // the release of the tap
    press("KEY_F8");
    frame();
    EXPECT_FALSE(kv_imgui_perf_window_visible());
}

TEST_F(UiTest, EnterHandsTheLineOffOrAddsAnEmptyRow) {
    open_console_with_focus();
    press_enter();
    ASSERT_EQ(kv_imgui_console_lines().size(), 1u);
    EXPECT_EQ(kv_imgui_console_lines()[0], "> ");

    // Without a hook the line is reported and dropped.
    for (char c : std::string("help")) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    frame();
    kd_StdoutCapture cap;
    cap.start();
    press_enter();
    const std::string out = cap.stop();
    EXPECT_NE(out.find("execute(): Function failed! [COND_NULL: kv_Interface::get_console_handoff_func()]"),
              std::string::npos)
        << out;
    EXPECT_EQ(kv_imgui_console_lines().size(), 1u);

    // With a hook the line goes to it, and the input keeps the focus for the next one.
    kv_set_console_handoff([](const kv_str& line) { g_handed_off.push_back(line); });
    for (const char* line : {"say hi", "quit"}) {
        for (const char* c = line; *c; ++c) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*c));
        frame();
        press_enter();
    }
    EXPECT_EQ(g_handed_off, (std::vector<std::string>{"say hi", "quit"}));
}

// Mouse buttons as the window reports them, with the frames that follow: a click shorter than a
// frame, and both clicks of a double click read in one poll, are all seen, and a double click is
// judged by when the clicks arrived, not by how many frames carried them.
TEST_F(UiTest, MouseButtonsArePassedOneChangePerFrameAndDoubleClicksGoByArrival) {
    struct Case {
        const char* name;
        double second_click_at;  // seconds after the first click arrived
        float frame_seconds;
        bool double_click;
    };
    const Case cases[] = {
        {"both clicks in one poll of a fast frame", 0.0, 1.0f / 60.0f, true},
        {"both clicks in one poll of slow frames", 0.0, 0.25f, true},
        {"0.2 s apart in slow frames", 0.2, 0.25f, true},
        {"0.5 s apart in fast frames", 0.5, 1.0f / 60.0f, false},
    };
    double now = 100.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = c.frame_seconds;
        // Far from any earlier click, so that the cases do not chain.
        now += 10.0;
        for (int f = 0; f < 3; ++f) {
            kv_imgui_backends_new_frame();
            frame();
        }
        kv_imgui_mouse_button_event(0, true, now);
        kv_imgui_mouse_button_event(0, false, now);
        kv_imgui_mouse_button_event(0, true, now + c.second_click_at);
        kv_imgui_mouse_button_event(0, false, now + c.second_click_at);
        std::vector<int> counts;
        for (int f = 0; f < 5; ++f) {
            kv_imgui_backends_new_frame();
            frame();
            counts.push_back(ImGui::GetMouseClickedCount(ImGuiMouseButton_Left));
        }
        EXPECT_EQ(counts, (std::vector<int>{1, 0, c.double_click ? 2 : 1, 0, 0}));
        EXPECT_FALSE(io.MouseDown[0]);
    }
}

TEST(UiOverlays, VersionAndFrameRateTexts) {
    EXPECT_EQ(kv_imgui_version_text(), "KavelGame version 2026.0.6a.128.dev\nversion hash: 0x202606a12801");
    EXPECT_EQ(kv_imgui_fps_text(), "0 fps\n<null>: 0 ms");
    kv_pfstat_set_fps_label("127.0.0.1:8000");
    kv_pfstat_set_fps_value(42);
    EXPECT_EQ(kv_imgui_fps_text(), "0 fps\n127.0.0.1:8000: 42 ms");
    // The line is process-wide: leave it as found for the tests that follow.
    kv_pfstat_set_fps_label("<null>");
    kv_pfstat_set_fps_value(0);
}

TEST(UiOverlays, PerformanceWindowTextIsRebuiltOnEverySixtiethDraw) {
    // A new statistic before every draw shows in the text only when that draw rebuilt it.
    std::vector<std::string> texts;
    std::vector<int> rebuilds;
    // Statistics stay for the process, so a repeated run names its own.
    static int run = 0;
    ++run;
    for (int draw = 1; draw <= 130; ++draw) {
        const std::string stat = "r" + std::to_string(run) + "s" + std::to_string(draw);
        kv_pfstat_class_mark_in("_test", stat);
        kv_pfstat_class_mark_out("_test", stat);
        texts.push_back(kv_pfstat_window_text());
        if (texts.back().find("." + stat + ": ") != std::string::npos) rebuilds.push_back(draw);
    }
    // In a fresh process the first rebuild is the 60th draw; until then the window is empty.
    ASSERT_GE(rebuilds.size(), 2u);
    EXPECT_EQ(rebuilds[1] - rebuilds[0], 60);
    for (int draw = rebuilds[0]; draw < rebuilds[1]; ++draw)
        EXPECT_EQ(texts[static_cast<size_t>(draw - 1)], texts[static_cast<size_t>(rebuilds[0] - 1)]);
    if (rebuilds[0] == 60) {
        for (int draw = 1; draw < 60; ++draw) EXPECT_EQ(texts[static_cast<size_t>(draw - 1)], "");
    }
    EXPECT_NE(texts.back().find("class _test:\n"), std::string::npos);
}

TEST(UiWithoutContext, EveryCallIsANoOp) {
    ASSERT_FALSE(kv_imgui_active());
    kv_imgui_begin_frame();
    EXPECT_FALSE(kv_imgui_frame_open());
    ui_frame();
    kv_imgui_render_draw_data();
    kv_imgui_draw_text(KV_UI_FOREGROUND, {0, 0}, {}, "x");
    EXPECT_EQ(kv_imgui_text_size("x"), (kv_vec2{0, 0}));
    EXPECT_FALSE(kv_imgui_begin_window("w", nullptr, 0));
    kv_imgui_end_window();
}

namespace {

class CountingWindow : public UI_SubWindow {
public:
    int content_calls = 0;
    void content() override { ++content_calls; }
};

// Bounds of the foreground layer's vertices, where progress bars and images go.
ImRect foreground_bounds() {
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    ImDrawList* list = ImGui::GetForegroundDrawList();
    for (const ImDrawVert& v : list->VtxBuffer) r.Add(v.pos);
    return r;
}

}  // namespace

TEST_F(UiTest, SubWindowsFollowTheirFieldsAndGettersResetWhenHidden) {
    auto* shown = new CountingWindow();
    shown->title = "shown";
    shown->size = {0, 0};  // sized by the library, still shown
    auto* negative = new CountingWindow();
    negative->title = "negative";
    negative->size = {-1, 100};
    auto* untitled = new CountingWindow();
    untitled->title = "";
    for (auto* w : {shown, negative, untitled}) wtree_get_root()->add_child(w);

    frame();
    EXPECT_EQ(shown->content_calls, 1);
    EXPECT_EQ(negative->content_calls, 0);
    EXPECT_EQ(untitled->content_calls, 0);
    EXPECT_TRUE(shown->is_focused());  // a window that appears takes the focus

    shown->open = false;
    frame();
    EXPECT_EQ(shown->content_calls, 1);
    EXPECT_FALSE(shown->is_focused());
    EXPECT_FALSE(shown->is_hovered());
    EXPECT_FALSE(shown->is_hovered_with_children());

    shown->open = true;
    shown->position = {100, 200};
    shown->pivot = {0, 0};
    shown->reposition_once = true;
    frame();
    EXPECT_FALSE(shown->reposition_once);
    ImGuiWindow* w = ImGui::FindWindowByName("shown");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Pos.x, 100.0f);
    EXPECT_EQ(w->Pos.y, 200.0f);
}

TEST_F(UiTest, ProgressBarIsCentredOnItsAnchorAndNotClamped) {
    auto* bar = new gm_iProgress();
    bar->position = {0.5f, 0.5f};
    bar->size = {100, 20};
    bar->value = 1.5f;
    bar->outline_gap = 0.0f;
    wtree_get_root()->add_child(bar);
    wtree_frame_update();
    // Before the frame ends the draw lists still hold this frame's geometry.
    const ImRect r = foreground_bounds();
    EXPECT_FLOAT_EQ(r.Min.x, 960.0f - 50.0f);
    EXPECT_FLOAT_EQ(r.Min.y, 540.0f - 10.0f);
    EXPECT_FLOAT_EQ(r.Max.x, 960.0f - 50.0f + 150.0f);  // value 1.5 fills past the bar
    EXPECT_FLOAT_EQ(r.Max.y, 540.0f + 10.0f);
    kv_input_end_frame();
}

namespace {

ImRect list_bounds(ImDrawList* list) {
    ImRect r(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const ImDrawVert& v : list->VtxBuffer) r.Add(v.pos);
    return r;
}

}  // namespace

TEST_F(UiTest, LabelIsCentredOnItsAnchorInItsFont) {
    for (const kv_ui_font font : {static_cast<kv_ui_font>(nullptr), kv_imgui_get_font("uni_sans_heavy", 32)}) {
        gm_iLabel label;
        label.text = "Centred";
        label.font = font;
        label.position = {0.5f, 0.25f};
        kv_imgui_begin_frame();
        label._update();
        const ImRect r = list_bounds(ImGui::GetBackgroundDrawList());
        ImGui::PushFont(font);
        const ImVec2 size = ImGui::CalcTextSize("Centred");
        ImGui::PopFont();
        ui_frame();
        kv_input_end_frame();
        // Glyph quads sit inside the measured box, which is centred on (960, 270).
        EXPECT_GE(r.Min.x, 960.0f - size.x * 0.5f - 0.5f);
        EXPECT_LE(r.Max.x, 960.0f + size.x * 0.5f + 0.5f);
        EXPECT_GE(r.Min.y, 270.0f - size.y * 0.5f - 0.5f);
        EXPECT_LE(r.Max.y, 270.0f + size.y * 0.5f + 0.5f);
        EXPECT_NEAR((r.Min.x + r.Max.x) * 0.5f, 960.0f, size.x * 0.1f);
        if (font) {
            EXPECT_GT(size.y, 30.0f);
        }
    }
}

TEST_F(UiTest, TextureImageIsScaledAndFlipped) {
    gm_iTexture image;
    image.texture = {40, 20, 9};
    image.scale = {2, 1};
    image.position = {0.25f, 0.5f};
    kv_imgui_begin_frame();
    image._update();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    const ImRect r = list_bounds(list);
    ASSERT_EQ(list->VtxBuffer.Size, 4);
    EXPECT_EQ(list->VtxBuffer[0].uv.y, 1.0f);  // top-left corner samples v = 1 (stored bottom row first)
    bool drawn_with_texture = false;
    for (const ImDrawCmd& cmd : list->CmdBuffer)
        drawn_with_texture |= cmd.TextureId == reinterpret_cast<ImTextureID>(uintptr_t{9}) && cmd.ElemCount == 6;
    EXPECT_TRUE(drawn_with_texture);
    ui_frame();
    kv_input_end_frame();
    EXPECT_FLOAT_EQ(r.Min.x, 480.0f - 40.0f);
    EXPECT_FLOAT_EQ(r.Max.x, 480.0f + 40.0f);
    EXPECT_FLOAT_EQ(r.Min.y, 540.0f - 10.0f);
    EXPECT_FLOAT_EQ(r.Max.y, 540.0f + 10.0f);
}

TEST(UiWithoutContext, WidgetCallsAreNoOps) {
    ASSERT_FALSE(kv_imgui_active());
    char buffer[8] = {};
    EXPECT_FALSE(kv_imgui_button("b"));
    EXPECT_FALSE(kv_imgui_input_text("i", buffer, sizeof(buffer), false));
    EXPECT_FALSE(kv_imgui_selectable("s", 0));
    EXPECT_FALSE(kv_imgui_enter_pressed());
    EXPECT_FALSE(kv_imgui_begin_table("t", 2, 0));
    EXPECT_EQ(kv_imgui_content_width(), 0.0f);
    kv_imgui_text("x");
    kv_imgui_separator_text("x");
    kv_imgui_push_color(KV_UI_COL_TEXT, {1, 1, 1, 1});
    kv_imgui_pop_color(1);
}

TEST_F(UiTest, ColumnWeightWithoutASizingPolicyIsReportedAndIgnored) {
    kv_imgui_begin_frame();
    ASSERT_TRUE(kv_imgui_begin_window("table", nullptr, 0));
    ASSERT_TRUE(kv_imgui_begin_table("t", 2, 0));
    kd_StdoutCapture cap;
    cap.start();
    kv_imgui_table_setup_column("a", 0, 2.0f);
    const std::string out = cap.stop();
    kv_imgui_table_setup_column("b", 8, 2.0f);  // stretched: the weight is its share
    kv_imgui_table_headers_row();
    kv_imgui_end_table();
    kv_imgui_end_window();
    ui_frame();
    kv_input_end_frame();
    EXPECT_NE(out.find("Column \"a\" has a weight but no sizing policy; the weight is ignored."), std::string::npos)
        << out;
}
