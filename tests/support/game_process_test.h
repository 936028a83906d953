// The game as processes under Xvfb: a headless match server and windowed clients started as
// children with one private user data folder, driven like a player with xdotool (real X key and
// mouse events through XTEST), watched through the lines they print and through screenshots read
// back from their windows.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

class kd_GameProcessTest : public ::testing::Test {
protected:
    // The user data folder's client settings: a windowed client of known size.
    explicit kd_GameProcessTest(std::string client_settings = R"({"videoSettings": {"initFullscreen": false}})")
        : _client_settings(std::move(client_settings)) {}

    void SetUp() override;
    void TearDown() override;

    // A headless server with this launch configuration; `port` is its UDP port once it is ready.
    std::unique_ptr<kd_Child> start_server(const std::string& launch_json);
    // The game client with these arguments, its output in "<name>.log".
    std::unique_ptr<kd_Child> start_client(const std::vector<std::string>& args, const std::string& name);
    // Runs xdotool with the arguments and returns what it printed.
    std::string tool(const std::vector<std::string>& args);
    // The client's window, once it is mapped; empty when it never was.
    std::string window_of(const kd_Child& client);
    void focus(const std::string& window);
    // Presses the key and lets it go once the client has run a frame with it held.
    void key(kd_Child& client, const std::string& window, const std::string& name);
    // Moves the pointer to (x, y) of the window and, once the client has run a frame with the
    // pointer there, clicks button 1 `count` times; returns after a frame that saw the clicks.
    void click(kd_Child& client, const std::string& window, int x, int y, int count = 1);
    // Presses F9 and returns the state line the client prints; the key is let go after it. Every
    // event sent before it has been seen by the client's frame that printed the line.
    std::optional<std::string> state_line(kd_Child& client, const std::string& window);
    // The window's pixels, written as a PNG; returns how many different colours they hold (0 when
    // they could not be read or written), so that a caller can tell a drawn scene from a blank.
    size_t screenshot(const std::string& window, const std::string& path);
    // More colours than a blank or one-colour window holds: the game drew a scene or a window.
    static constexpr size_t DRAWN_COLOURS = 64;
    // One pixel of the window as red, green and blue; none when it could not be read.
    std::optional<std::array<int, 3>> pixel(const std::string& window, int px, int py);
    // Where the user data lives: "<dir>/KavelGame".
    std::string user_data() const { return dir.path() + "/KavelGame"; }

    Display* x = nullptr;
    kd_TempDir dir;
    std::vector<std::string> env;
    int port = 0;

private:
    std::string _client_settings;
};
