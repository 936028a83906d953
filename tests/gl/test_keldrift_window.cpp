// The game as a whole with a real window: it opens "Keldrift Client (native)", and closing the
// window from outside (as a window manager does) ends the process normally.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"
#include "tests/support/x_windows.h"

TEST(KeldriftWindow, OpensItsWindowAndClosingItExitsWithCodeZero) {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr) << "no X display (run under xvfb-run)";
    int width = 0, height = 0;
    bool closed = false;
    // Closed once it has drawn its first frame, as a player would close it.
    auto close_after_first_frame = [&](const std::string& output) {
        if (output.find("client: first menu frame drawn") == std::string::npos) return false;
        const Window w = kd_find_window(x, "Keldrift Client (native)");
        if (!w) return false;
        XWindowAttributes attrs{};
        XGetWindowAttributes(x, w, &attrs);
        width = attrs.width;
        height = attrs.height;
        kd_request_close(x, w);
        closed = true;
        return true;
    };

    kd_TempDir dir;
    // Mesa unloads its driver before LeakSanitizer looks, which would make the driver's own
    // blocks look leaked; the engine's leaks are checked by the other suites. This machine has
    // no sound card: OpenAL's null output stands in for one, so that audio starts cleanly. The
    // close request is the only signal: signal 0 sends nothing.
    const kd_ProcessResult r = kd_run_process_driven(
        {KD_KELDRIFT_BIN},
        {"XDG_DATA_HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0", "ALSOFT_DRIVERS=null"},
        close_after_first_frame, 0, 90000);
    // A new player's client is in full screen on the monitor by its first frame.
    const int screen_width = DisplayWidth(x, DefaultScreen(x));
    const int screen_height = DisplayHeight(x, DefaultScreen(x));
    XCloseDisplay(x);
    EXPECT_TRUE(closed) << r.output;
    EXPECT_EQ(width, screen_width);
    EXPECT_EQ(height, screen_height);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}
