/*
 * Runs the game and xdotool as child processes that share one environment and one temporary
 * folder, each writing its output to its own log file there. SetUp opens the X display used for
 * reading pixels and writes the client settings into the user data folder before any child starts.
 * Input goes through short xdotool runs, and key and click place state_line calls between their
 * events. state_line presses F9 and waits for a state line printed after that moment, so the test
 * knows a client frame has seen everything sent before. screenshot and pixel read the window
 * straight from the X server.
 */
#include "tests/support/game_process_test.h"

#include <X11/Xutil.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>
#include <unordered_set>

using namespace std::chrono_literals;

void kd_GameProcessTest::SetUp() {
    x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr) << "no X display (run under xvfb-run)";
    ASSERT_EQ(access("/usr/bin/xdotool", X_OK), 0) << "xdotool is missing: scripts/install-deps.sh";
    // Each process gets the same user data.
    mkdir(user_data().c_str(), 0700);
    std::ofstream(user_data() + "/cgame.xcf") << _client_settings;
    // XDG_DATA_HOME points every child at the temporary folder, so they all find the user data
    // folder created above; detect_leaks=0 turns off AddressSanitizer's leak report when a child
    // exits.
    env = {"XDG_DATA_HOME=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
}

void kd_GameProcessTest::TearDown() {
    if (x) XCloseDisplay(x);
}

std::unique_ptr<kd_Child> kd_GameProcessTest::start_server(const std::string& launch_json) {
    const std::string config = dir.path() + "/launch.xcf";
    std::ofstream(config) << launch_json;
    auto server = std::make_unique<kd_Child>(
        std::vector<std::string>{KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", config}, env,
        dir.path() + "/server.log");
    // The port comes from the regex's first capture group. If no ready line appears within 60
    // seconds, port keeps its earlier value and the child is still returned, so the caller can
    // read its log.
    const auto ready = server->wait_for(std::regex("match server ready: .*UDP port ([0-9]+)"), 60s);
    if (ready) port = std::stoi((*ready)[1]);
    return server;
}

std::unique_ptr<kd_Child> kd_GameProcessTest::start_client(const std::vector<std::string>& args,
                                                           const std::string& name) {
    std::vector<std::string> argv{KD_KELDRIFT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<kd_Child>(argv, env, dir.path() + "/" + name + ".log");
}

std::string kd_GameProcessTest::tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    kd_Child xdotool(argv, {}, dir.path() + "/xdotool.out");
    // The child is waited for before its output is read, so the whole of xdotool's output is
    // there.
    xdotool.wait();
    return xdotool.output();
}

std::string kd_GameProcessTest::window_of(const kd_Child& client) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = tool({"search", "--onlyvisible", "--pid", std::to_string(client.pid())});
        // xdotool search prints one window id per line; the first one found is used.
        if (!out.empty()) return out.substr(0, out.find('\n'));
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

void kd_GameProcessTest::focus(const std::string& window) { tool({"windowfocus", "--sync", window}); }

void kd_GameProcessTest::key(kd_Child& client, const std::string& window, const std::string& name) {
    focus(window);
    tool({"keydown", name});
    // The state line between keydown and keyup means the client has run a frame with the key held;
    // without it, press and release could fall into the same frame and the key would never be seen
    // down.
    state_line(client, window);
    tool({"keyup", name});
}

void kd_GameProcessTest::click(kd_Child& client, const std::string& window, int px, int py, int count) {
    tool({"mousemove", "--window", window, std::to_string(px), std::to_string(py)});
    // The game reads the pointer in its frame before the button goes down.
    state_line(client, window);
    tool({"click", "--repeat", std::to_string(count), "--delay", "80", "1"});
    // A second state line makes sure the clicks themselves have been handled before the method
    // returns.
    state_line(client, window);
}

std::optional<std::string> kd_GameProcessTest::state_line(kd_Child& client, const std::string& window) {
    // Only output printed after this offset can match, so a state line printed earlier cannot
    // satisfy the wait.
    const size_t from = client.output().size();
    focus(window);
    tool({"keydown", "F9"});
    const auto line = client.wait_for(std::regex("client: state: [^\n]*\n"), 10s, from);
    tool({"keyup", "F9"});
    if (!line) return std::nullopt;
    return (*line)[0].str();
}

size_t kd_GameProcessTest::screenshot(const std::string& window, const std::string& path) {
    // xdotool prints window ids in decimal.
    const Window w = std::stoul(window);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x, w, &attrs)) return 0;
    XImage* image = XGetImage(x, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::vector<unsigned char> rgb(static_cast<size_t>(attrs.width) * attrs.height * 3);
    std::unordered_set<uint32_t> colours;
    for (int yy = 0; yy < attrs.height; ++yy)
        for (int xx = 0; xx < attrs.width; ++xx) {
            const unsigned long p = XGetPixel(image, xx, yy);
            // The low 24 bits are read as red, green and blue of 8 bits each. For example,
            // 0x00FF8000 gives (255, 128, 0) and counts as one colour.
            colours.insert(static_cast<uint32_t>(p & 0xFFFFFF));
            unsigned char* out = &rgb[(static_cast<size_t>(yy) * attrs.width + xx) * 3];
            out[0] = static_cast<unsigned char>((p >> 16) & 0xFF);
            out[1] = static_cast<unsigned char>((p >> 8) & 0xFF);
            out[2] = static_cast<unsigned char>(p & 0xFF);
        }
    XDestroyImage(image);
    if (stbi_write_png(path.c_str(), attrs.width, attrs.height, 3, rgb.data(), attrs.width * 3) == 0) return 0;
    // Callers compare this count with DRAWN_COLOURS.
    return colours.size();
}

std::optional<std::array<int, 3>> kd_GameProcessTest::pixel(const std::string& window, int px, int py) {
    // A 1×1 image taken at (px, py), so its only pixel sits at (0, 0).
    XImage* image = XGetImage(x, std::stoul(window), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return std::array<int, 3>{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                              static_cast<int>(p & 0xFF)};
}
