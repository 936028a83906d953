/*
 * Tests the user token file: store_user_token writes it with owner-only permissions, and a write
 * cut off part way leaves the old file and nothing else in the directory. cache_user_token reads
 * the file only once until forget_user_token, accepts exactly 64 token characters, and rejects
 * short or damaged contents. Each test runs in a temporary user-data directory and forgets the
 * in-memory token before and after. Everything printed is captured so the tests can check that no
 * token or file bytes appear in the output.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kavel/kv_osi.h"
#include "libgame/client/client_config.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"

namespace {

// Both tokens are 64 characters long; TOKEN_B's length is checked against KD_USER_TOKEN_LENGTH in
// the first test.
const std::string TOKEN_A = std::string(32, 'a') + std::string(32, 'Z');
const std::string TOKEN_B = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!~";

class TokenCache : public ::testing::Test {
protected:
    void SetUp() override {
        kd_capture([] { kv_OSI::get_instance()->create_user_data_dir(); });
        // Forgetting here keeps a token held in memory by an earlier test from answering this
        // test's reads.
        forget_user_token();
    }
    void TearDown() override { forget_user_token(); }
    std::string dir() const { return kv_OSI::get_instance()->get_user_data_dir(); }
    std::string path() const { return dir() + "/00private"; }
    // Writes the file directly in binary mode, bypassing store_user_token, so tests can plant
    // contents that store_user_token itself would never write.
    void write_file(const std::string& bytes) const { std::ofstream(path(), std::ios::binary) << bytes; }

    kd_TempUserData _env;
};

}  // namespace

TEST_F(TokenCache, StoredTokenIsPrivateAndReadsBackWithoutBeingPrinted) {
    ASSERT_EQ(TOKEN_B.size(), KD_USER_TOKEN_LENGTH);
    EXPECT_FALSE(has_user_token_file());
    // With the umask at 0 nothing is masked off, so the 0600 seen below comes from
    // store_user_token itself. The old umask is restored right after.
    const mode_t old_umask = umask(0);
    bool stored = false;
    std::string out = kd_capture([&] { stored = store_user_token(TOKEN_B); });
    umask(old_umask);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(has_user_token_file());
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kd_read_file(path()), TOKEN_B);

    // Dropping the in-memory copy makes cache_user_token read the file.
    forget_user_token();
    std::string token;
    out += kd_capture([&] { token = cache_user_token(); });
    EXPECT_EQ(token, TOKEN_B);
    // out holds the output of both the store and the read, and neither may contain the token.
    EXPECT_EQ(out.find(TOKEN_B), std::string::npos) << out;
    // Held in memory now: a changed file is not read again.
    write_file(TOKEN_A);
    EXPECT_EQ(kd_capture([&] { token = cache_user_token(); }), "");
    EXPECT_EQ(token, TOKEN_B);
}

TEST_F(TokenCache, InterruptedWriteLeavesTheOldToken) {
    kd_capture([&] { EXPECT_TRUE(store_user_token(TOKEN_A)); });
    bool stored = true;
    // The file-size limit cuts the write of the new token off half way.
    kd_with_file_size_limit(KD_USER_TOKEN_LENGTH / 2, [&] { stored = store_user_token(TOKEN_B); });
    EXPECT_FALSE(stored);
    // The cut-off write did not replace the token file, which still holds TOKEN_A.
    EXPECT_EQ(kd_read_file(path()), TOKEN_A);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename().string());
    // Only the token file is left, so no partly written file remains beside it.
    EXPECT_EQ(names, std::vector<std::string>{"00private"});

    forget_user_token();
    std::string token;
    kd_capture([&] { token = cache_user_token(); });
    EXPECT_EQ(token, TOKEN_A);
}

TEST_F(TokenCache, FileContentsAndTheTokenTheyGive) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string bytes;
        std::string token;
        std::string report;  // part of the output; empty: nothing printed
    };
    const std::string damaged_report = "user token file holds bytes that are no token characters\n";
    // The expected results show the first 64 bytes being judged. Anything after them is ignored,
    // which is why a trailing newline or tail passes. Under 64 bytes is reported as too short,
    // while 63 characters plus a newline has 64 bytes and fails as a bad character.
    const std::vector<Case> cases = {
        {"exactly 64 and a newline", TOKEN_B + "\n", TOKEN_B, ""},
        {"64 and more", TOKEN_A + "tail\nsecond line", TOKEN_A, ""},
        {"63", TOKEN_B.substr(0, 63), "", "ERROR: user token less than 64 characters\n\n    -- at: cache_user_token()"},
        {"63 and a newline", TOKEN_B.substr(0, 63) + "\n", "", damaged_report},
        {"empty", "", "", "ERROR: user token less than 64 characters\n"},
        {"a control byte", TOKEN_B.substr(0, 30) + "\x01" + TOKEN_B.substr(31), "", damaged_report},
        {"a zero byte", TOKEN_B.substr(0, 10) + '\0' + TOKEN_B.substr(11), "", damaged_report},
        {"a space", TOKEN_B.substr(0, 63) + " ", "", damaged_report},
        {"a byte above ASCII", "\xC3\xA9" + TOKEN_B.substr(2), "", damaged_report},
    };
    for (const Case& c : cases) {
        forget_user_token();
        write_file(c.bytes);
        // Each failing case expects "", so the check also proves cache_user_token set the token
        // and did not leave the preset value.
        std::string token = "unchanged";
        const std::string out = kd_capture([&] { token = cache_user_token(); });
        EXPECT_EQ(token, c.token) << c.what;
        if (c.report.empty()) {
            EXPECT_EQ(out, "") << c.what;
        } else {
            EXPECT_NE(out.find(c.report), std::string::npos) << c.what << ": " << out;
        }
        // Only the empty case is shorter than 20 bytes and skips this check.
        if (c.bytes.size() >= 20) {  // nothing of the file is printed
            EXPECT_EQ(out.find(c.bytes.substr(0, 20)), std::string::npos) << c.what;
        }
    }
}

TEST_F(TokenCache, MissingFileIsNoToken) {
    using namespace std::string_literals;
    std::string token = "unchanged";
    const std::string out = kd_capture([&] { token = cache_user_token(); });
    EXPECT_EQ(token, "");
    // The expected text contains a zero byte, so it is built as std::string pieces; a plain string
    // literal would end at that byte.
    EXPECT_NE(out.find("[COND_NULL: fb]"s + '\0' + " (Returning 'std::string()')\n"), std::string::npos) << out;
    EXPECT_FALSE(has_user_token_file());
}
