// ./run.sh with a display, as a player starts the game: it starts the account service and a local
// match server with computer players registered with it, then the client, which opens on the
// login window; when the player closes the window all three processes end and the script exits
// with 0. The test build's programs stand in for the Release build (KELDRIFT_BUILD_DIR). The
// way from the login window to a match is driven in the client's end-to-end test.
// GoogleTest comes before Xlib, whose macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/test_env.h"
#include "tests/support/x_windows.h"

namespace {

constexpr const char* CLIENT_TITLE = "Keldrift Client (native)";

// Asks the window to close, as a window manager does for the close button.
bool request_close(const char* title) {
    Display* x = XOpenDisplay(nullptr);
    if (!x) return false;
    const Window w = kd_find_window(x, title);
    if (w) kd_request_close(x, w);
    XCloseDisplay(x);
    return w != 0;
}

// True when nothing holds the port on 127.0.0.1 any more: a UDP socket can bind it, or a TCP
// socket can listen on it (closed connections that linger in TIME_WAIT do not count).
bool port_free(int type, uint16_t port) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    const int reuse = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (free && type == SOCK_STREAM) free = listen(fd, 1) == 0;
    close(fd);
    return free;
}

}  // namespace

TEST(RunScript, StartsTheServiceAServerAndTheClientAndStopsThemWhenTheWindowCloses) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
    kd_TempDir dir;
    std::filesystem::create_directories(dir.path() + "/KavelGame");
    std::ofstream(dir.path() + "/KavelGame/cgame.xcf") << R"({"videoSettings": {"initFullscreen": false}})";

    bool close_sent = false;
    auto step = [&](const std::string& output) {
        if (output.find("client: first menu frame drawn") == std::string::npos) return false;
        if (!close_sent) close_sent = request_close(CLIENT_TITLE);
        return false;  // the script ends on its own once the window is closed
    };
    // Mesa unloads its driver before LeakSanitizer looks (see the window test); this machine has
    // no sound card, so OpenAL's null output stands in for one.
    const kd_ProcessResult r = kd_run_process_driven(
        {std::string(KD_SOURCE_DIR) + "/run.sh"},
        {"XDG_DATA_HOME=" + dir.path(), "KELDRIFT_BUILD_DIR=" + std::string(KD_BINARY_DIR),
         "ASAN_OPTIONS=detect_leaks=0", "ALSOFT_DRIVERS=null"},
        step, 0, 120000);

    EXPECT_TRUE(close_sent) << r.output;
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::smatch port;
    ASSERT_TRUE(std::regex_search(r.output, port,
                                  std::regex("Local match server with three computer players on port ([0-9]+), listed by "
                                             "the account service at http://127\\.0\\.0\\.1:([0-9]+)")))
        << r.output;
    // The client shut down in order; the server and the service are gone with it.
    EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos) << r.output;
    EXPECT_TRUE(port_free(SOCK_DGRAM, static_cast<uint16_t>(std::stoi(port[1])))) << "the match server still holds its port";
    EXPECT_TRUE(port_free(SOCK_STREAM, static_cast<uint16_t>(std::stoi(port[2])))) << "the account service still holds its port";
    // Its database and the server's key live in the user data folder.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/KavelGame/accounts.db"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/KavelGame/.server_rsa/server_key.pem"));
}
