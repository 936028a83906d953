// The browser client's files on the match server's port: the fixed table, what a request may
// and may not reach, gzip where the browser takes it, and the WebSocket host answering plain GETs
// over real sockets on 127.0.0.1 beside its upgrades.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libgame/net/kelnet_peer_db.h"
#include "libgame/net/server/kelnet_host_websocket.h"
#include "libgame/net/server/kelnet_web_files.h"
#include "tests/support/fake_server_link.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/net_clients.h"
#include "tests/support/test_env.h"

namespace {

// Writes the bytes in binary mode through a temporary stream, which is flushed and closed at the
// end of the statement, so each file is complete on disk before the next one is written.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const std::string PAGE = "<!doctype html><title>Keldrift</title>";
const std::string SCRIPT = "console.log('keldrift');";
// The length argument is needed because the literal holds a zero byte; built from the pointer
// alone, the string would stop at that byte and lose the rest.
const std::string SCRIPT_GZ = std::string("\x1f\x8b\x08\x00compressed", 14);
// Same reason as above: this content starts with a zero byte, so without the explicit length of 8
// the string would be empty.
const std::string WASM = std::string("\0asm\x01\0\0\0", 8);

// A built web client without its data package; the script also compressed.
class WebFolder : public ::testing::Test {
protected:
    // secret.txt exists on disk but is outside the served table, and keldrift.data is left out, so
    // both the off-table file and the missing-table-entry case can be checked against a real
    // folder.
    void SetUp() override {
        write_file(dir.path() + "/index.html", PAGE);
        write_file(dir.path() + "/keldrift.js", SCRIPT);
        write_file(dir.path() + "/keldrift.js.gz", SCRIPT_GZ);
        write_file(dir.path() + "/keldrift.wasm", WASM);
        write_file(dir.path() + "/secret.txt", "not in the table");
    }
    kd_TempDir dir;
};

// Exact, case-sensitive match that returns the first header with that name, or "" when there is
// none; the tests compare with "" to assert that a header is absent.
std::string header(const KelNet_WebAnswer& answer, const std::string& name) {
    for (const auto& [n, v] : answer.headers)
        if (n == name) return v;
    return "";
}

}  // namespace

TEST(WebFilesGzip, AcceptEncodingIsReadAsBrowsersWriteIt) {
    // Token matching ignores case ("GZIP"), gzip may appear anywhere in the list, any spelling of
    // q=0 refuses it while q=0.5 still accepts, and neither "x-gzip" nor an empty field counts.
    const std::pair<const char*, bool> cases[] = {
        {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.8", true}, {"gzip;q=0", false},
        {"gzip; q=0.000", false},    {"deflate, br", false},          {"x-gzip", false},
        {"", false},                 {"identity, gzip", true},        {"gzip;q=0.5", true},
    };
    for (const auto& [field, accepted] : cases) EXPECT_EQ(kelnet_accepts_gzip(field), accepted) << field;
}

TEST_F(WebFolder, OnlyTheTableIsServedAndOnlyToGet) {
    KelNet_WebFiles files;
    // Loading reports the missing keldrift.data but still succeeds: a missing table entry only
    // removes that one file, while a missing page makes the whole load fail (see the next test).
    ASSERT_TRUE(kd_capture([&] { files.load(dir.path()); }).find("keldrift.data\" is missing") != std::string::npos);
    ASSERT_TRUE(files.loaded());

    struct Case {
        const char* method;
        const char* target;
        const char* accept;
        int status;
        std::string body;
        const char* type;
    };
    // The page is reachable only at "/" (with or without a query), never as /index.html. The .gz
    // variant is chosen only when the request accepts gzip and a .gz file exists, so the wasm
    // stays plain. The .gz file, traversal, encoded dots and a doubled slash all get 404, and
    // every method other than GET gets 405, HEAD included.
    const Case cases[] = {
        {"GET", "/", "", 200, PAGE, "text/html; charset=utf-8"},
        {"GET", "/?connect=10.0.0.2:8000", "", 200, PAGE, "text/html; charset=utf-8"},
        {"GET", "/keldrift.js", "deflate", 200, SCRIPT, "text/javascript; charset=utf-8"},
        {"GET", "/keldrift.js", "gzip, deflate", 200, SCRIPT_GZ, "text/javascript; charset=utf-8"},
        {"GET", "/keldrift.wasm", "gzip", 200, WASM, "application/wasm"},
        {"GET", "/keldrift.data", "", 404, "Not found.\n", nullptr},  // not built
        {"GET", "/secret.txt", "", 404, "Not found.\n", nullptr},
        {"GET", "/keldrift.js.gz", "", 404, "Not found.\n", nullptr},
        {"GET", "/../index.html", "", 404, "Not found.\n", nullptr},
        {"GET", "/%2e%2e/etc/passwd", "", 404, "Not found.\n", nullptr},
        {"GET", "//keldrift.js", "", 404, "Not found.\n", nullptr},
        {"GET", "/index.html", "", 404, "Not found.\n", nullptr},
        {"POST", "/", "", 405, "Only GET is served here.\n", nullptr},
        {"HEAD", "/keldrift.js", "", 405, "Only GET is served here.\n", nullptr},
    };
    for (const Case& c : cases) {
        const KelNet_WebAnswer answer = files.answer(c.method, c.target, c.accept);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.content(), c.body) << c.method << " " << c.target;
        // Error rows carry a null type, so their content type is not checked.
        if (c.type) {
            EXPECT_EQ(answer.content_type, c.type) << c.target;
        }
        // Only the precompressed body may carry Content-Encoding; every other answer, error
        // answers included, must have none.
        const bool compressed = c.body == SCRIPT_GZ;
        EXPECT_EQ(header(answer, "Content-Encoding"), compressed ? "gzip" : "") << c.target << " " << c.accept;
    }
    EXPECT_EQ(header(files.answer("POST", "/", ""), "Allow"), "GET");
    // Vary is present even on the uncompressed answer, so a cache keeps separate copies for each
    // Accept-Encoding.
    EXPECT_EQ(header(files.answer("GET", "/keldrift.js", ""), "Vary"), "Accept-Encoding");
}

TEST_F(WebFolder, WithoutAPageOrWithAnOversizedFileThatFileIsNotServed) {
    // Sparse: the size is checked before anything is read.
    std::filesystem::resize_file(dir.path() + "/keldrift.wasm", KelNet_WebFiles::FILE_MAX + 1);
    KelNet_WebFiles files;
    const std::string printed = kd_capture([&] { files.load(dir.path()); });
    // The printed bound has to match FILE_MAX as the library formats it; one byte over drops only
    // this file, and the page is still served.
    EXPECT_NE(printed.find("keldrift.wasm\" is larger than 67108864 bytes; not served"), std::string::npos) << printed;
    EXPECT_EQ(files.answer("GET", "/keldrift.wasm", "").status, 404);
    EXPECT_EQ(files.answer("GET", "/", "").status, 200);

    std::filesystem::remove(dir.path() + "/index.html");
    // Calling load again on the same object without index.html returns false and clears the
    // previous successful table, so even files that still exist now answer 404.
    const std::string without_page = kd_capture([&] { EXPECT_FALSE(files.load(dir.path())); });
    EXPECT_NE(without_page.find("no page in"), std::string::npos) << without_page;
    EXPECT_FALSE(files.loaded());
    EXPECT_EQ(files.answer("GET", "/keldrift.js", "").status, 404);
}

namespace {

// SetUp registers the packet types before loading the files. TearDown releases the host before it
// clears the peer table and shuts the registry down, so nothing the host owns can outlive what it
// depends on.
class WebHost : public WebFolder {
protected:
    void SetUp() override {
        WebFolder::SetUp();
        pkt_registry_init();
        kd_capture([&] { files.load(dir.path()); });
    }
    void TearDown() override {
        host.reset();
        kd_clear_peer_table();
        pkt_registry_shutdown();
    }
    void start(bool serve_files) {
        // The host receives a pointer to the fixture's files and must be given it before listen;
        // the files member is declared before host, so it is destroyed after it.
        host = std::make_unique<KelNet_Host_WebSocket>(server);
        if (serve_files) host->set_web_files(&files);
        // Port 0 asks the system for a free port; port() then reports the one that was actually
        // bound.
        kd_capture([&] { ASSERT_TRUE(host->listen(0, "127.0.0.1")); });
        ASSERT_NE(host->port(), 0);
    }
    // The raw request's whole answer, up to the server's close.
    std::string exchange(const std::string& request) {
        // Each exchange uses a fresh connection, because the answer only ends when the server
        // closes it.
        kd_RawSocket socket;
        EXPECT_TRUE(socket.connect(host->port()));
        EXPECT_TRUE(socket.send(request));
        std::string received;
        kd_capture([&] {
            EXPECT_TRUE(kd_pump_until([&] { return !socket.read_some(received); }, [&] { host->poll(); }));
        });
        return received;
    }
    static std::string get(const std::string& target, const std::string& extra = "") {
        // extra must end with its own CRLF; the final CRLF ends the header block.
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    kd_FakeServerLink server;
    KelNet_WebFiles files;
    std::unique_ptr<KelNet_Host_WebSocket> host;
};

}  // namespace

// Plain requests get their files, statuses and types; many downloads one after another are all
// served (none is left counted as in flight); a WebSocket client still joins on the same port.
TEST_F(WebHost, PlainGetsAreAnsweredBesideTheUpgrade) {
    start(true);
    const std::string page = exchange(get("/?connect=127.0.0.1:8000"));
    // rfind with start 0 only checks for a prefix, so this asserts that the status line comes
    // first.
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
    // The body follows the blank line directly and nothing comes after it.
    EXPECT_TRUE(page.ends_with("\r\n\r\n" + PAGE)) << page;

    const std::string script = exchange(get("/keldrift.js", "Accept-Encoding: gzip, deflate, br\r\n"));
    EXPECT_NE(script.find("Content-Encoding: gzip\r\n"), std::string::npos) << script;
    EXPECT_TRUE(script.ends_with(SCRIPT_GZ));

    EXPECT_EQ(exchange(get("/../../etc/passwd")).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(exchange("DELETE / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 405", 0), 0u);
    // Longer than the request bound: closed without an answer.
    EXPECT_EQ(exchange(get("/", "X-Filler: " + std::string(20000, 'a') + "\r\n")), "");

    // The loop runs three times the cap, so if a finished answer stayed counted as in flight,
    // later downloads would be refused; the index in the message names the first one that failed.
    for (size_t i = 0; i < 3 * KelNet_Host_WebSocket::WEB_ANSWERS_MAX; ++i)
        ASSERT_EQ(exchange(get("/keldrift.wasm")).rfind("HTTP/1.1 200", 0), 0u) << "download " << i;

    kd_RawSocket player;
    ASSERT_TRUE(player.connect(host->port()));
    // The upgrade shares the port that all of the plain downloads used, so this also proves the
    // listener still works after them.
    kd_capture([&] { EXPECT_TRUE(player.upgrade([&] { host->poll(); })); });
    kd_capture([&] { EXPECT_TRUE(kd_pump_until([&] { return host->peers().size() == 1; }, [&] { host->poll(); })); });
}

// Without the web client nothing is served: a plain GET is refused as before.
TEST_F(WebHost, WithoutTheWebClientNothingIsServed) {
    start(false);
    const std::string answer = exchange(get("/"));
    // Only the absence of a success and of the page is asserted; the exact refusal status is left
    // open.
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(PAGE), std::string::npos) << answer;
}
