/*
 * Checks how the server's launch configuration is read: which document the command line picks, how
 * each key of that document replaces, clamps or falls back from a default, and what is printed
 * when a value is out of range or the document is missing or broken. Each test writes a document
 * into the temporary user data folder or a separate temporary directory, sets the command line and
 * calls read_launch_config through read_with, which also captures what was printed. The last test
 * checks the paths that preparing the user data folder fills in.
 */
#include <fstream>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "kavel/kv_main.h"
#include "kavel/kv_osi.h"
#include "libgame/server/server_config.h"
#include "tests/support/test_env.h"

namespace {

// Fixture with a temporary user data folder, a second temporary directory for documents outside
// it, and helpers that write a document and read the configuration under a given command line.
class LaunchConfigTest : public ::testing::Test {
protected:
    // The user data folder is created first so that documents can be written into it before any
    // read; its path is kept in user_dir for building file names.
    void SetUp() override {
        // kd_capture keeps whatever creating the folder prints out of the test's output.
        kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); });
        user_dir = kv_OSI::get_instance()->get_user_data_dir();
    }
    // The stream is a temporary, so the text is flushed and the file closed before the next
    // statement reads it; an existing file is overwritten.
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // args is taken by value and lives until the call returns, so the c_str pointers collected in
    // argv stay valid while the command line is set and read.
    KD_LaunchConfig read_with(std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        kv_set_command_line(static_cast<int>(argv.size()), argv.data());
        KD_LaunchConfig config;
        // Everything read_launch_config prints is captured; a caller that passes out gets it to
        // search for reports.
        const std::string printed = kd_capture([&] { config = read_launch_config(); });
        if (out) *out = printed;
        return config;
    }

    kd_TempUserData env;
    kd_TempDir dir;
    std::string user_dir;
};

}  // namespace

// A bare --server reads cserver.xcf in the user data folder; a path after --launch-config replaces
// it, a leading @ naming a file in the user data folder and any other path being used as given,
// and the option may stand before or after --server.
TEST_F(LaunchConfigTest, TheCommandLineChoosesTheDocument) {
    write(user_dir + "/cserver.xcf", R"({"hostSettings": {"port": 9001}})");
    write(user_dir + "/other.xcf", R"({"hostSettings": {"port": 9002}})");
    write(dir.path() + "/plain.xcf", R"({"hostSettings": {"port": 9003}})");
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {{"keldrift", "--server"}, 9001},
        {{"keldrift", "--server", "--launch-config", "@other.xcf"}, 9002},
        {{"keldrift", "--launch-config", dir.path() + "/plain.xcf", "--server"}, 9003},
        {{"keldrift", "--server", "--launch-config"}, 9001},  // last argument: the default file stays
        {{"keldrift", "--launch-config=@other.xcf"}, 9001},    // not the option
    };
    // Failure messages name the last argument, which tells the cases apart.
    for (const Case& c : cases) EXPECT_EQ(read_with(c.args).port, c.port) << c.args.back();

    // An empty path after the option is reported as an error from fetch_launch_config and the
    // default document is read instead, so the port is still 9001.
    std::string printed;
    EXPECT_EQ(read_with({"keldrift", "--launch-config", "", "--server"}, &printed).port, 9001);
    EXPECT_NE(printed.find("ERROR:\n    -- at: fetch_launch_config() [libgame/server/server_config:"), std::string::npos)
        << printed;
}

// Missing sections keep the defaults, while an empty hostSettings gives port 0 rather than 8000, a
// gameSettings with only a map gives an empty mode, and a gameSettings that is not an object
// empties both names. Numbers are clamped to their limits, a port above 65535 wraps as the cast to
// uint16_t does (70000 becomes 4464), and a value of the wrong type keeps the default.
TEST_F(LaunchConfigTest, DocumentKeysReplaceTheDefaults) {
    struct Case {
        const char* text;
        int32_t server_id;
        uint16_t port;
        const char* map;
        const char* gmode;
        int32_t computer_players;
        // These three fields have defaults, so a case that leaves them out expects the
        // configuration's own defaults for clients per address, round time and queued bytes.
        int32_t per_address = 8;
        float round_time_limit = GameMode::DEFAULT_ROUND_TIME_LIMIT;
        int32_t queued_per_client = static_cast<int32_t>(KELNET_DEFAULT_SEND_QUEUE_BOUND);
    };
    const std::vector<Case> cases = {
        {R"({})", 0, 8000, "m_unnamed04", "kd_arena", 0},
        {R"({"hostSettings": {}})", 0, 0, "m_unnamed04", "kd_arena", 0},
        {R"({"hostSettings": {"port": 70000}})", 0, static_cast<uint16_t>(70000), "m_unnamed04", "kd_arena", 0},
        {R"({"serverInfo": {"server_id": 12}, "hostSettings": {"port": 8123}})", 12, 8123, "m_unnamed04", "kd_arena", 0},
        {R"({"serverInfo": 5})", 0, 8000, "m_unnamed04", "kd_arena", 0},
        {R"({"gameSettings": {"map_VFS": "m_small"}})", 0, 8000, "m_small", "", 0},
        {R"({"gameSettings": 1})", 0, 8000, "", "", 0},
        {R"({"gameSettings": {"map_VFS": "m", "gmode_VFS": "g", "computerPlayers": 3}})", 0, 8000, "m", "g", 3},
        {R"({"gameSettings": {"computerPlayers": 1000000}})", 0, 8000, "", "", KD_MAX_COMPUTER_PLAYERS},
        {R"({"gameSettings": {"computerPlayers": -4}})", 0, 8000, "", "", 0},
        {R"({"hostSettings": {"port": 8001, "maxClientsPerAddress": 2}})", 0, 8001, "m_unnamed04", "kd_arena", 0, 2},
        {R"({"hostSettings": {"maxClientsPerAddress": 0}})", 0, 0, "m_unnamed04", "kd_arena", 0, 1},
        {R"({"hostSettings": {"maxClientsPerAddress": 500}})", 0, 0, "m_unnamed04", "kd_arena", 0, KD_MAX_CLIENTS_PER_ADDRESS},
        {R"({"hostSettings": {"maxClientsPerAddress": "all"}})", 0, 0, "m_unnamed04", "kd_arena", 0, 8},
        {R"({"gameSettings": {"roundTimeLimit": 45.5}})", 0, 8000, "", "", 0, 8, 45.5f},
        {R"({"gameSettings": {"roundTimeLimit": 0}})", 0, 8000, "", "", 0, 8, GameMode::MIN_ROUND_TIME_LIMIT},
        {R"({"gameSettings": {"roundTimeLimit": -30}})", 0, 8000, "", "", 0, 8, GameMode::MIN_ROUND_TIME_LIMIT},
        {R"({"gameSettings": {"roundTimeLimit": 1e12}})", 0, 8000, "", "", 0, 8, GameMode::MAX_ROUND_TIME_LIMIT},
        {R"({"gameSettings": {"roundTimeLimit": "never"}})", 0, 8000, "", "", 0, 8, GameMode::DEFAULT_ROUND_TIME_LIMIT},
        {R"({"hostSettings": {"maxQueuedBytesPerClient": 2000000}})", 0, 0, "m_unnamed04", "kd_arena", 0, 8,
         GameMode::DEFAULT_ROUND_TIME_LIMIT, 2000000},
        {R"({"hostSettings": {"maxQueuedBytesPerClient": 1000}})", 0, 0, "m_unnamed04", "kd_arena", 0, 8,
         GameMode::DEFAULT_ROUND_TIME_LIMIT, KD_MIN_QUEUED_BYTES_PER_CLIENT},
        {R"({"hostSettings": {"maxQueuedBytesPerClient": 1000000000}})", 0, 0, "m_unnamed04", "kd_arena", 0, 8,
         GameMode::DEFAULT_ROUND_TIME_LIMIT, KD_MAX_QUEUED_BYTES_PER_CLIENT},
        {R"({"hostSettings": {"maxQueuedBytesPerClient": "lots"}})", 0, 0, "m_unnamed04", "kd_arena", 0, 8},
    };
    // Each case overwrites the default document, so only the case's own text is read; loaded stays
    // true even when a section has the wrong type.
    for (const Case& c : cases) {
        write(user_dir + "/cserver.xcf", c.text);
        const KD_LaunchConfig config = read_with({"keldrift", "--server"});
        EXPECT_TRUE(config.loaded) << c.text;
        EXPECT_EQ(config.server_id, c.server_id) << c.text;
        EXPECT_EQ(config.port, c.port) << c.text;
        EXPECT_EQ(config.map_VFS, c.map) << c.text;
        EXPECT_EQ(config.gmode_VFS, c.gmode) << c.text;
        EXPECT_EQ(config.computer_players, c.computer_players) << c.text;
        EXPECT_EQ(config.max_clients_per_address, c.per_address) << c.text;
        // Compared exactly: a value within the limits, such as 45.5, passes through unchanged.
        EXPECT_EQ(config.round_time_limit, c.round_time_limit) << c.text;
        EXPECT_EQ(config.max_queued_bytes_per_client, c.queued_per_client) << c.text;
    }
    // Computer players fight unless told otherwise; the level is kept between 0 and 3.
    const std::pair<const char*, int32_t> levels[] = {
        {R"({})", 2},
        {R"({"gameSettings": {"computerPlayerLevel": 0}})", 0},
        {R"({"gameSettings": {"computerPlayerLevel": 3}})", 3},
        {R"({"gameSettings": {"computerPlayerLevel": 9}})", 3},
        {R"({"gameSettings": {"computerPlayerLevel": -1}})", 0},
        {R"({"gameSettings": {"computerPlayerLevel": "hard"}})", 2},
    };
    // Only a number sets the level; the string "hard" keeps the default of 2.
    for (const auto& [text, level] : levels) {
        write(user_dir + "/cserver.xcf", text);
        EXPECT_EQ(read_with({"keldrift", "--server"}).computer_player_level, level) << text;
    }
    // The web client is off unless asked for; its folder is named or left to the default.
    const std::tuple<const char*, bool, const char*> web[] = {
        {R"({})", false, ""},
        {R"({"hostSettings": {"webClient": true}})", true, ""},
        {R"({"hostSettings": {"webClient": "yes", "webClientFolder": "/srv/keldrift/web"}})", false, "/srv/keldrift/web"},
    };
    // Only the boolean true turns the web client on; the string "yes" leaves it off, while the
    // folder beside it is still taken.
    for (const auto& [text, on, folder] : web) {
        write(user_dir + "/cserver.xcf", text);
        const KD_LaunchConfig config = read_with({"keldrift", "--server"});
        EXPECT_EQ(config.web_client, on) << text;
        EXPECT_EQ(config.web_client_folder, folder) << text;
    }
}

// The rewind cap of lag compensation: 200 ms unless told, kept between 0 and 250 ms, and a
// value outside is reported once with what is used instead.
TEST_F(LaunchConfigTest, TheLagCompensationIsKeptWithinTheHistoryWithOneReport) {
    struct Case {
        const char* text;
        int32_t milliseconds;
        // The expected report is matched as a whole line, including the value given and the value
        // used.
        const char* report;  // null: nothing said
    };
    const Case cases[] = {
        {R"({})", 200, nullptr},
        {R"({"hostSettings": {}})", 200, nullptr},
        {R"({"hostSettings": {"lagCompensationMs": 0}})", 0, nullptr},
        {R"({"hostSettings": {"lagCompensationMs": 120}})", 120, nullptr},
        {R"({"hostSettings": {"lagCompensationMs": 250}})", 250, nullptr},
        {R"({"hostSettings": {"lagCompensationMs": 1000}})", 250,
         "[SERVER]: \"lagCompensationMs\" 1000 is outside 0 to 250; using 250\n"},
        {R"({"hostSettings": {"lagCompensationMs": -5}})", 0,
         "[SERVER]: \"lagCompensationMs\" -5 is outside 0 to 250; using 0\n"},
        {R"({"hostSettings": {"lagCompensationMs": "low"}})", 200, nullptr},
    };
    // The configuration is read again for each case; exactly one report about the key is expected
    // when it is out of range and none otherwise, so a value of the wrong type falls back to 200
    // silently.
    for (const Case& c : cases) {
        write(user_dir + "/cserver.xcf", c.text);
        std::string printed;
        EXPECT_EQ(read_with({"keldrift", "--server"}, &printed).lag_compensation_ms, c.milliseconds) << c.text;
        EXPECT_EQ(kd_count_of(printed, "[SERVER]: \"lagCompensationMs\""), c.report ? 1u : 0u) << printed;
        if (c.report) {
            EXPECT_NE(printed.find(c.report), std::string::npos) << printed;
        }
    }
}

// No document is written here, so the default path is missing: the condition trace and its return
// come first, then one plain line naming the path looked at and the defaults in force.
TEST_F(LaunchConfigTest, AMissingDocumentIsReportedAndGivesTheDefaults) {
    std::string printed;
    const KD_LaunchConfig config = read_with({"keldrift", "--server"}, &printed);
    EXPECT_NE(printed.find("[COND_TRUE: !p_cfg.is_loaded()]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(Returning 'ret')"), std::string::npos);
    EXPECT_EQ(config.port, 8000);
    EXPECT_EQ(config.map_VFS, "m_unnamed04");
    // The reports are followed by one plain line: where the file was looked for, what is in force.
    const std::string plain = "[SERVER]: no launch configuration found at " + user_dir +
                              "/cserver.xcf; serving with the defaults: port 8000, map m_unnamed04, mode kd_arena";
    const size_t plain_at = printed.find(plain);
    ASSERT_NE(plain_at, std::string::npos) << printed;
    EXPECT_GT(plain_at, printed.find("(Returning 'ret')"));
    // The trace lines carry no [SERVER] prefix, so a count of one shows the plain report is
    // printed once.
    EXPECT_EQ(kd_count_of(printed, "[SERVER]:"), 1u) << printed;

    // A document cut off inside an object is told apart from a missing one: the message says it
    // could not be read, names the given path and still lists the defaults; printed is overwritten
    // by this read.
    write(dir.path() + "/broken.xcf", "{\"hostSettings\": ");
    read_with({"keldrift", "--server", "--launch-config", dir.path() + "/broken.xcf"}, &printed);
    EXPECT_NE(printed.find("[SERVER]: no launch configuration could be read from " + dir.path() +
                           "/broken.xcf; serving with the defaults: port 8000,"),
              std::string::npos)
        << printed;
}

// Preparing the user data puts the key test folder and its output file inside the user data folder
// and creates that folder on disk.
TEST_F(LaunchConfigTest, PreparingTheUserDataFolderMakesTheKeyTestFolder) {
    kd_capture([] { server_prepare_user_data(); });
    EXPECT_EQ(server_get_paths().server_rsa_dir, user_dir + "/.server_rsa");
    EXPECT_EQ(server_get_paths().api_out_file, user_dir + "/.server_rsa/.API_OUT");
    EXPECT_TRUE(kv_OSI::get_instance()->dir_exists(user_dir + "/.server_rsa"));
}
