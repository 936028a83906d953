/*
 * Launches the game binary as a child process and checks its exit status and printed log. Each
 * test makes a fresh temporary directory and points XDG_DATA_HOME at it through env_for, so a user
 * data directory is created inside it. Headless runs load a launch configuration with OS-picked
 * ports and are given READY and a signal to stop them. One test clears DISPLAY and expects the
 * windowed start to stall.
 */
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

std::vector<std::string> env_for(const kd_TempDir& dir) { return {"XDG_DATA_HOME=" + dir.path()}; }

// A launch configuration whose transports take ports the OS hands out.
std::string write_launch_config(const kd_TempDir& dir) {
    const std::string path = dir.path() + "/launch.xcf";
    std::ofstream(path) << R"({"hostSettings": {"port": 0}})";
    return path;
}

const char* READY = "[SERVER]: match server ready";

}  // namespace

TEST(KeldriftProcess, HeadlessServerStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        kd_TempDir dir;
        const kd_ProcessResult r = kd_run_process_until(
            {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", write_launch_config(dir)}, env_for(dir),
            READY, sig, 60000);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the version line.
        EXPECT_EQ(r.output.rfind("\nKavelGame version 2026.0.6a.128.dev", 0), 0u) << r.output;
        EXPECT_NE(r.output.find("Creating user data directory: " + dir.path() + "/KavelGame\n"), std::string::npos);
        EXPECT_NE(r.output.find("game_shutdown()\n(exit code 0)\n"), std::string::npos) << r.output;
    }
}

TEST(KeldriftProcess, StallExitsWithItsCode) {
    // Without a windowing system the windowed start stalls with -1 (exit status 255).
    kd_TempDir dir;
    std::vector<std::string> env = env_for(dir);
    env.push_back("DISPLAY=");
    const kd_ProcessResult r = kd_run_process({KD_KELDRIFT_BIN, "--server"}, env, -1, 0, 20000);
    EXPECT_EQ(r.exit_status, 255) << r.output;
    EXPECT_NE(r.output.find("Kavel stall info (frame 0):\n\tCould not initialize windowing library!\n"
                            "Exiting with code: -1\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("game_shutdown()\n"), std::string::npos);
    // The stall ends the run without the clean exit marker.
    EXPECT_EQ(r.output.find("(exit code 0)"), std::string::npos);
}

TEST(KeldriftProcess, MissingAppDataFolderIsReportedAndTheServerStillRuns) {
    kd_TempDir dir;
    const kd_ProcessResult r = kd_run_process_until(
        {KD_KELDRIFT_BIN, "--server", "--headless", "--launch-config", write_launch_config(dir)},
        {"XDG_DATA_HOME=", "HOME="}, READY, SIGTERM, 60000);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("User data directory creation failed\n"), std::string::npos) << r.output;
}
