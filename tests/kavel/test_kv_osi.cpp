/*
 * Tests the Linux kv_OSI file layer against real files: the user data directory and where it comes
 * from, and paths with a leading '@' that resolve inside it. It also covers reads and writes with
 * their printed reports, directory listing, and the mkdir and deletion messages. Each test first
 * sets up kd_TempUserData and compares what kd_capture collects from stdout. The private-write
 * tests check modes with the umask at 0. They also check that a failure leaves the old file and no
 * temporary beside it, and that a new private file never replaces an existing one.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kavel/kv_osi_linux.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_env.h"

namespace {

void write_raw(const std::string& path, const std::string& bytes) {
    // Writes straight through std::ofstream, bypassing kv_OSI, to lay out fixtures; the temporary
    // stream closes at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(KvOsi, CreatesUserDataDirOnceWithPrivateMode) {
    kd_TempUserData env;
    kv_OSI* osi = kv_OSI::get_instance();
    const std::string expected = env.app_data_dir() + "/KavelGame";
    // The first call creates the directory under the application data folder and prints its path.
    EXPECT_EQ(kd_capture([&] { osi->create_user_data_dir(); }), "Creating user data directory: " + expected + "\n");
    EXPECT_EQ(osi->get_user_data_dir(), expected);
    struct stat st {};
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    // Only the permission bits are compared: 0700, owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second run finds it and prints nothing.
    EXPECT_EQ(kd_capture([&] { osi->create_user_data_dir(); }), "");
}

TEST(KvOsi, AppDataFallsBackToHomeAndEmptyIsAFailure) {
    kd_TempUserData env;
    kv_OSI_Linux osi;
    const char* old_home = getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";

    unsetenv("XDG_DATA_HOME");
    setenv("HOME", env.app_data_dir().c_str(), 1);
    // With XDG_DATA_HOME unset, the folder is $HOME/.local/share.
    EXPECT_EQ(osi.get_app_data_dir(), env.app_data_dir() + "/.local/share");
    EXPECT_TRUE(osi.dir_exists(env.app_data_dir() + "/.local/share"));

    // Neither variable: no folder, and the user data directory is never "/KavelGame".
    unsetenv("HOME");
    EXPECT_EQ(osi.get_app_data_dir(), "");
    // Without a folder, the creation fails with its message and the directory stays empty.
    EXPECT_EQ(kd_capture([&] { osi.create_user_data_dir(); }), "User data directory creation failed\n");
    EXPECT_EQ(osi.get_user_data_dir(), "");
    const std::string out = kd_capture([&] { EXPECT_EQ(osi.read_file_to_string("@x"), ""); });
    // An '@' path is then refused with a report on the empty user data directory, instead of being
    // resolved against it.
    EXPECT_NE(out.find("COND_TRUE: _user_data_dir.empty()"), std::string::npos);

    setenv("HOME", saved_home.c_str(), 1);
}

TEST(KvOsi, AtPathsResolveIntoUserDataDirAndAreEchoed) {
    kd_TempUserData env;
    kv_OSI* osi = kv_OSI::get_instance();
    kd_capture([&] { osi->create_user_data_dir(); });
    const std::string dir = osi->get_user_data_dir();

    const std::string out = kd_capture([&] { osi->write_string_to_file("hello", "@cserver.xcf"); });
    // Each '@' write and read prints the resolved path on a line of its own.
    EXPECT_EQ(out, dir + "/cserver.xcf\n");
    EXPECT_EQ(kd_read_file(dir + "/cserver.xcf"), "hello");

    std::string text;
    EXPECT_EQ(kd_capture([&] { text = osi->read_file_to_string("@cserver.xcf"); }), dir + "/cserver.xcf\n");
    EXPECT_EQ(text, "hello");
    // Only the first character is the marker.
    const std::string plain = dir + "/a@b";
    kd_capture([&] { osi->write_string_to_file("x", plain); });
    EXPECT_TRUE(osi->file_exists(plain));
}

TEST(KvOsi, ReadAndWriteEdgeCases) {
    kd_TempUserData env;
    kd_TempDir dir;
    kv_OSI* osi = kv_OSI::get_instance();
    using namespace std::string_literals;

    const std::string missing = dir.path() + "/missing.txt";
    std::string text = "unchanged";
    // text starts non-empty, so the check shows that the failed read returns an empty string along
    // with the COND_TRUE report.
    const std::string out = kd_capture([&] { text = osi->read_file_to_string(missing); });
    EXPECT_EQ(text, "");
    EXPECT_NE(out.find("\tread_file_to_string(): Function failed! [COND_TRUE: !fs.is_open()]"s + '\0' +
                       " (Returning 'kv_str()')\n"),
              std::string::npos);

    const std::string empty = dir.path() + "/empty.txt";
    write_raw(empty, "");
    // An empty file reads as an empty string and still echoes its path.
    EXPECT_EQ(kd_capture([&] { text = osi->read_file_to_string(empty); }), empty + "\n");
    EXPECT_EQ(text, "");

    // Writing stops at the first zero byte; a byte-order mark reads back as it is.
    const std::string cut = dir.path() + "/cut.txt";
    // The s suffix keeps the zero byte inside the std::string; the file gets only the bytes before
    // it.
    kd_capture([&] { osi->write_string_to_file("\xEF\xBB\xBF" "ab"s + '\0' + "cd", cut); });
    EXPECT_EQ(kd_read_file(cut), "\xEF\xBB\xBF" "ab");
    kd_capture([&] { text = osi->read_file_to_string(cut); });
    EXPECT_EQ(text, "\xEF\xBB\xBF" "ab");

    // A path that cannot be opened for writing is reported.
    const std::string bad = dir.path() + "/no/such/dir/file.txt";
    // Opening fails because the parent directories are missing, and the report names fb.
    EXPECT_NE(kd_capture([&] { osi->write_string_to_file("x", bad); }).find("[COND_NULL: fb]"), std::string::npos);
}

TEST(KvOsi, WriteErrorIsReported) {
    kd_TempUserData env;
    kv_OSI* osi = kv_OSI::get_instance();
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full fails writes for lack of space; the report covers either a short write or a failed
    // close.
    const std::string out = kd_capture([&] { osi->write_string_to_file(std::string(100000, 'x'), "/dev/full"); });
    EXPECT_NE(out.find("Function failed! [COND_TRUE: written != len || !closed]"), std::string::npos);
}

TEST(KvOsi, DirectoriesListingAndDeletion) {
    kd_TempUserData env;
    kd_TempDir dir;
    kv_OSI_Linux osi;
    const std::string base = dir.path();

    // Only subdirectories: empty list, nothing printed.
    std::filesystem::create_directory(base + "/sub");
    // A directory that holds only a subdirectory lists as empty without any message, unlike a
    // missing directory.
    EXPECT_EQ(kd_capture([&] { EXPECT_TRUE(osi.list_dir_shallow(base).empty()); }), "");

    write_raw(base + "/b.xcf", "1");
    write_raw(base + "/.hidden", "1");
    write_raw(base + "/a.xcf", "1");
    // Only files are listed, hidden ones too, sorted by name whatever order they were created in.
    EXPECT_EQ(osi.list_dir_shallow(base), (std::vector<kv_str>{".hidden", "a.xcf", "b.xcf"}));
    EXPECT_EQ(kd_capture([&] { EXPECT_TRUE(osi.list_dir_shallow(base + "/nope").empty()); }),
              "list_dir_shallow: dir does not exist!\n");

    EXPECT_TRUE(osi.dir_exists(base + "/sub"));
    EXPECT_FALSE(osi.file_exists(base + "/sub"));
    EXPECT_TRUE(osi.file_exists(base + "/a.xcf"));
    EXPECT_FALSE(osi.dir_exists(base + "/a.xcf"));
    EXPECT_FALSE(osi.file_exists(base + "/nope"));

    struct Case {
        std::string path;
        bool ok;
        std::string printed;
    };
    // A second mkdir of the same path fails with its own message; a missing parent, and a parent
    // that is a file, each give a different message.
    const std::vector<Case> cases = {
        {base + "/new", true, ""},
        {base + "/new", false, "kv_OSI_NT::mkdir(): directory already exists!\n"},
        {base + "/x/y", false, "kv_OSI_NT::mkdir(): missing intermediate directory\n"},
        {base + "/a.xcf/z", false, "kv_OSI_NT::mkdir(): error code: 20\n"},  // ENOTDIR
    };
    for (const Case& c : cases) {
        // ok starts opposite to the expected result, so the check shows that mkdir set it.
        bool ok = !c.ok;
        EXPECT_EQ(kd_capture([&] { ok = osi.mkdir(c.path); }), c.printed) << c.path;
        EXPECT_EQ(ok, c.ok) << c.path;
    }

    EXPECT_TRUE(osi.delete_file(base + "/a.xcf"));
    // The second delete finds no file, returns false and prints its error code.
    EXPECT_EQ(kd_capture([&] { EXPECT_FALSE(osi.delete_file(base + "/a.xcf")); }), "delete_file error code: 2\n");
}

TEST(KvOsi, PathJoinNeitherTrimsNorDoubles) {
    kv_OSI_Linux osi;
    EXPECT_EQ(osi.path_join("a", "b"), "a/b");
    // path_join puts one '/' between the parts as they are: "a/" + "/" + "/b" gives three slashes,
    // and two empty parts give "/".
    EXPECT_EQ(osi.path_join("a/", "/b"), "a///b");
    EXPECT_EQ(osi.path_join("", ""), "/");
}

namespace {

// Names in `dir` that are not `keep`: a temporary file left behind shows up here.
std::vector<std::string> other_entries(const std::string& dir, const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != keep) names.push_back(e.path().filename().string());
    return names;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // Only the permission bits are kept, so modes compare as 0600 or 0700.
    return st.st_mode & 0777;
}

}  // namespace

TEST(KvOsi, PrivateFileIsOwnerOnlyWhateverTheUmask) {
    kd_TempUserData env;
    kv_OSI* osi = kv_OSI::get_instance();
    kd_capture([&] { osi->create_user_data_dir(); });
    const std::string path = osi->get_user_data_dir() + "/secret";
    using namespace std::string_literals;

    // With the umask at 0, a 0600 mode can only come from the code itself; the umask is restored
    // after the writes.
    const mode_t old_umask = umask(0);
    bool ok = false;
    // A zero byte is data here, not the end of the text.
    const std::string bytes = "one"s + '\0' + "two";
    // Unlike write_string_to_file, this writes the zero byte and the three bytes after it.
    EXPECT_EQ(kd_capture([&] { ok = osi->write_private_file(bytes, "@secret"); }), path + "\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(kd_read_file(path), bytes);

    // Replacing a file that others could read leaves it private too.
    chmod(path.c_str(), 0644);
    // The file was set to 0644 first, so the check shows that replacing it leaves 0600 again.
    kd_capture([&] { ok = osi->write_private_file("three", path); });
    umask(old_umask);
    EXPECT_TRUE(ok);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(kd_read_file(path), "three");
    // No temporary file is left beside the target.
    EXPECT_TRUE(other_entries(osi->get_user_data_dir(), "secret").empty());
}

TEST(KvOsi, FailedPrivateWriteLeavesTheOldFileAndNoTemporary) {
    kd_TempUserData env;
    kd_TempDir dir;
    kv_OSI* osi = kv_OSI::get_instance();

    // A write that fails part way (the file-size limit stops it like a full disk).
    const std::string file = dir.path() + "/token";
    write_raw(file, "old content");
    bool ok = true;
    // The 4096-byte size limit stops the 65536-byte write part way; the old content survives and
    // no temporary remains.
    kd_with_file_size_limit(4096, [&] { ok = osi->write_private_file(std::string(65536, 'n'), file); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(kd_read_file(file), "old content");
    EXPECT_TRUE(other_entries(dir.path(), "token").empty());

    // A rename that cannot happen: the target is a directory that holds a file.
    const std::string target = dir.path() + "/full_dir";
    std::filesystem::create_directory(target);
    write_raw(target + "/inside", "kept");
    // Renaming onto a directory that holds a file fails. The file inside and the earlier token
    // stay, and no temporary is added.
    std::string out = kd_capture([&] { ok = osi->write_private_file("new", target); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("ERROR: cannot write " + target + ": Is a directory"), std::string::npos) << out;
    EXPECT_EQ(kd_read_file(target + "/inside"), "kept");
    EXPECT_EQ(other_entries(dir.path(), "full_dir"), std::vector<std::string>{"token"});

    // No directory to put the temporary file in.
    out = kd_capture([&] { ok = osi->write_private_file("new", dir.path() + "/no/such/file"); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("ERROR: cannot create a temporary file for " + dir.path() + "/no/such/file"),
              std::string::npos) << out;
}

TEST(KvOsi, ANewPrivateFileNeverReplacesOne) {
    kd_TempUserData env;
    kd_TempDir dir;
    kv_OSI* osi = kv_OSI::get_instance();
    const std::string file = dir.path() + "/map.xcf";

    const mode_t old_umask = umask(0);
    kd_capture([&] { EXPECT_EQ(osi->write_new_private_file("first", file), kv_OSI::NewFile::WRITTEN); });
    umask(old_umask);
    EXPECT_EQ(file_mode(file), 0600u);
    // A name already taken gives TAKEN, prints only the path, and keeps the first content.
    std::string out = kd_capture([&] { EXPECT_EQ(osi->write_new_private_file("second", file), kv_OSI::NewFile::TAKEN); });
    EXPECT_EQ(out, file + "\n") << "a taken name is no error";
    EXPECT_EQ(kd_read_file(file), "first");
    EXPECT_TRUE(other_entries(dir.path(), "map.xcf").empty());

    out = kd_capture([&] {
        // A missing directory gives FAILED, with the same report that write_private_file prints.
        EXPECT_EQ(osi->write_new_private_file("new", dir.path() + "/no/such/file"), kv_OSI::NewFile::FAILED);
    });
    EXPECT_NE(out.find("ERROR: cannot create a temporary file for " + dir.path() + "/no/such/file"),
              std::string::npos) << out;
}
