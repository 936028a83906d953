#include <GLFW/glfw3.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kavel/kv_input.h"
#include "tests/support/test_env.h"

namespace {

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv_input_init();
        kv_input_end_frame();
    }
};

}  // namespace

TEST(KeyTable, HoldsEveryNameWithGlfwCodesInOrder) {
    kv_input_init();
    const auto& table = kv_input_key_table();
    ASSERT_EQ(table.size(), 120u);
    EXPECT_EQ(table.front().first, "KEY_SPACE");
    EXPECT_EQ(table.back().first, "KEY_MENU");

    const std::pair<const char*, int> expected[] = {
        {"KEY_SPACE", GLFW_KEY_SPACE},         {"KEY_APOSTROPHE", GLFW_KEY_APOSTROPHE},
        {"KEY_0", GLFW_KEY_0},                 {"KEY_9", GLFW_KEY_9},
        {"KEY_SEMICOLON", GLFW_KEY_SEMICOLON}, {"KEY_EQUAL", GLFW_KEY_EQUAL},
        {"KEY_A", GLFW_KEY_A},                 {"KEY_Z", GLFW_KEY_Z},
        {"KEY_GRAVE_ACCENT", GLFW_KEY_GRAVE_ACCENT}, {"KEY_WORLD_2", GLFW_KEY_WORLD_2},
        {"KEY_ESCAPE", GLFW_KEY_ESCAPE},       {"KEY_END", GLFW_KEY_END},
        {"KEY_CAPS_LOCK", GLFW_KEY_CAPS_LOCK}, {"KEY_PAUSE", GLFW_KEY_PAUSE},
        {"KEY_F1", GLFW_KEY_F1},               {"KEY_F8", GLFW_KEY_F8},
        {"KEY_F11", GLFW_KEY_F11},             {"KEY_F25", GLFW_KEY_F25},
        {"KEY_KP_0", GLFW_KEY_KP_0},           {"KEY_KP_9", GLFW_KEY_KP_9},
        {"KEY_KP_DECIMAL", GLFW_KEY_KP_DECIMAL}, {"KEY_KP_EQUAL", GLFW_KEY_KP_EQUAL},
        {"KEY_LEFT_SHIFT", GLFW_KEY_LEFT_SHIFT}, {"KEY_RIGHT_SUPER", GLFW_KEY_RIGHT_SUPER},
        {"KEY_MENU", GLFW_KEY_MENU},
    };
    for (const auto& [name, code] : expected) EXPECT_EQ(kv_input_key_code(name), code) << name;

    // Names and codes are unique, and the codes are ascending as in GLFW's own list.
    std::set<std::string> names;
    std::set<int32_t> codes;
    int32_t previous = -1;
    for (const auto& [name, code] : table) {
        names.insert(name);
        codes.insert(code);
        EXPECT_GT(code, previous) << name;
        previous = code;
    }
    EXPECT_EQ(names.size(), 120u);
    EXPECT_EQ(codes.size(), 120u);
    EXPECT_EQ(kv_input_key_code("KEY_NOPE"), -1);
}

// Keys and mouse buttons as the window reports them between frames, and what the frames that
// follow see: each key and button changes at most once a frame, so a press shorter than a frame
// still counts, however slow the frames.
TEST_F(InputTest, KeysAndButtonsChangeOnceAFrameSoNoPressIsLost) {
    struct Case {
        const char* name;
        // Per frame: the events read before it ('P' press, 'R' release), and what it sees of the
        // key ('p' pressed, 'd' down, 'r' released; the button is down where the key is).
        std::vector<std::pair<const char*, const char*>> frames;
    };
    const Case cases[] = {
        {"a tap between two frames", {{"PR", "pd"}, {"", "r"}, {"", ""}}},
        {"held over frames", {{"P", "pd"}, {"", "d"}, {"R", "r"}, {"", ""}}},
        {"two taps between two frames", {{"PRPR", "pd"}, {"", "r"}, {"", "pd"}, {"", "r"}, {"", ""}}},
        {"let go and pressed again between two frames", {{"P", "pd"}, {"RP", "r"}, {"", "pd"}, {"R", "r"}}},
        {"a tap while the one before is held back", {{"PR", "pd"}, {"PR", "r"}, {"", "pd"}, {"", "r"}}},
        {"a second press while down changes nothing", {{"P", "pd"}, {"P", "d"}, {"R", "r"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_input_init();
        int frame = 0;
        for (const auto& [events, seen] : c.frames) {
            for (const char* e = events; *e; ++e) {
                if (*e == 'P') kv_input_on_key_press(GLFW_KEY_W);
                if (*e == 'R') kv_input_on_key_release(GLFW_KEY_W);
                kv_input_on_mouse_button(GLFW_MOUSE_BUTTON_RIGHT, *e == 'P');
            }
            const std::string expected = seen;
            std::string got;
            if (kv_input_key_pressed("KEY_W")) got += 'p';
            if (kv_input_key_down("KEY_W")) got += 'd';
            if (kv_input_key_released("KEY_W")) got += 'r';
            EXPECT_EQ(got, expected) << "frame " << frame;
            EXPECT_EQ(kv_input_mouse_button_pressed(MOUSE_BUTTON_RIGHT), expected.find('d') != std::string::npos)
                << "frame " << frame;
            kv_input_end_frame();
            ++frame;
        }
    }
}

TEST_F(InputTest, KeysAcrossFrames) {
    // Held across frames: pressed only in the first, down in all.
    kv_input_on_key_press(GLFW_KEY_A);
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(kv_input_key_pressed("KEY_A"), frame == 0);
        EXPECT_TRUE(kv_input_key_down("KEY_A"));
        kv_input_end_frame();
    }
    kv_input_on_key_release(GLFW_KEY_A);
    EXPECT_FALSE(kv_input_key_down("KEY_A"));

    // A key outside the table can be held but not asked for, and unknown names are simply false.
    kv_input_on_key_press(-1);
    EXPECT_FALSE(kv_input_key_down("KEY_UNKNOWN"));
    const std::string out = kd_capture([] { EXPECT_FALSE(kv_input_key_pressed("nonsense")); });
    EXPECT_EQ(out, "");
}

TEST_F(InputTest, MouseButtonsAndWheel) {
    _msig_input_set_mouse_press(MOUSE_BUTTON_LEFT, true);
    _msig_input_set_mouse_press(MOUSE_WHEEL_UP, true);
    _msig_input_set_mouse_press(MOUSE_WHEEL_UP, true);
    _msig_input_set_mouse_press(MOUSE_WHEEL_DOWN, true);
    EXPECT_TRUE(kv_input_mouse_button_pressed(MOUSE_BUTTON_LEFT));
    EXPECT_TRUE(kv_input_mouse_button_pressed(MOUSE_WHEEL_UP));
    EXPECT_TRUE(kv_input_mouse_button_pressed(MOUSE_WHEEL_DOWN));
    EXPECT_FALSE(kv_input_mouse_button_pressed(MOUSE_INPUT_END_));  // never set: false
    kv_input_end_frame();
    for (int b = MOUSE_BUTTON_LEFT; b <= MOUSE_WHEEL_DOWN; ++b) EXPECT_FALSE(kv_input_mouse_button_pressed(b));

    std::string out = kd_capture([] { EXPECT_FALSE(kv_input_mouse_button_pressed(6)); });
    EXPECT_NE(out.find("kv_input_mouse_button_pressed(): Function failed! [COND_TRUE: "
                       "!KV_IN_RANGE(p_button, MOUSE_BUTTON_LEFT, MOUSE_INPUT_END_)]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(Returning 'false')"), std::string::npos);
    out = kd_capture([] { _msig_input_set_mouse_press(-1, true); });
    EXPECT_NE(out.find("_msig_input_set_mouse_press(): Function failed! [COND_TRUE:"), std::string::npos) << out;
}

TEST_F(InputTest, GamepadRefreshRules) {
    kv_GamepadState pad;
    pad.connected = true;
    pad.buttons[0] = true;
    pad.axes[1] = -0.5f;
    kv_input_set_gamepad(2, pad);
    EXPECT_TRUE(kv_input_gamepad(2).connected);
    kv_input_set_gamepad_absent(2);
    const kv_GamepadState after = kv_input_gamepad(2);
    EXPECT_FALSE(after.connected);
    EXPECT_TRUE(after.buttons[0]);  // the other fields keep their last values
    EXPECT_FLOAT_EQ(after.axes[1], -0.5f);
    const std::string out = kd_capture([] { EXPECT_FALSE(kv_input_gamepad(4).connected); });
    EXPECT_NE(out.find("COND_TRUE"), std::string::npos);
}
