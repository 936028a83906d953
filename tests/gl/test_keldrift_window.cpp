// The game as a whole with a real window: it opens "Keldrift Client (native)", and closing the
// window from outside (as a window manager does) ends the process normally.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/test_env.h"
#include "tests/support/x_windows.h"

TEST(KeldriftWindow, OpensItsWindowAndClosingItExitsWithCodeZero) {
    std::atomic<int> width{0}, height{0};
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        Display* x = XOpenDisplay(nullptr);
        if (!x) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Window w = 0;
        while (!w && std::chrono::steady_clock::now() < deadline) {
            w = kd_find_window(x, "Keldrift Client (native)");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (w) {
            XWindowAttributes attrs{};
            XGetWindowAttributes(x, w, &attrs);
            width = attrs.width;
            height = attrs.height;
            // Let it run a few frames before the close request.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            kd_request_close(x, w);
            closed = true;
        }
        XCloseDisplay(x);
    });

    kd_TempDir dir;
    // Mesa unloads its driver before LeakSanitizer looks, which would make the driver's own
    // blocks look leaked; the engine's leaks are checked by the other suites. This machine has
    // no sound card: OpenAL's null output stands in for one, so that audio starts cleanly.
    const kd_ProcessResult r = kd_run_process(
        {KD_KELDRIFT_BIN},
        {"XDG_DATA_HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0", "ALSOFT_DRIVERS=null"}, -1, 0, 90000);
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(width.load(), 640);
    EXPECT_EQ(height.load(), 480);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}
