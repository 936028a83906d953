// The script runtime and script objects, run on the real Lua state.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "kavel/gm_xbscript.h"
#include "kavel/kv_lua.h"
#include "kavel/kv_osi.h"
#include "tests/support/test_env.h"

using namespace std::string_literals;

namespace {

// Substring match, used where the full message also carries text the tests do not pin down, such
// as the location after "-- at:".
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs one line and returns what it printed; `result` receives kv_lua_exec's answer.
std::string exec(const std::string& line, int* result = nullptr) {
    // Starts at -1 so a result that was never written stands out from the 0 and 1 that kv_lua_exec
    // returns in these tests.
    int r = -1;
    // kd_capture runs the lambda and returns the printed text; the return code leaves the lambda
    // through the captured reference.
    std::string out = kd_capture([&] { r = kv_lua_exec(line); });
    if (result) *result = r;
    return out;
}

// Runs in another working directory for the duration of one call.
void in_directory(const std::string& dir, const std::function<void()>& fn) {
    // The current directory is saved as a string before switching so it can be restored
    // afterwards.
    const std::string back = std::filesystem::current_path();
    // An ASSERT in a void helper returns from this helper only; if chdir fails, fn and the restore
    // are both skipped, but the test itself goes on.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    fn();
    // An ASSERT failing inside fn returns only from fn's lambda, so the original directory is
    // still restored.
    ASSERT_EQ(chdir(back.c_str()), 0);
}

// Tests run from the repository root, where the shipped "kluacrt.ldl" lies.
class LuaTest : public ::testing::Test {
protected:
    // Opening the state must print nothing. The start-up file in the repository root has to be
    // found and must run without error, as the missing and faulty cases below show what would be
    // printed otherwise.
    void SetUp() override { EXPECT_EQ(kd_capture(kv_lua_init), ""); }
    // Each test gets a fresh state. Tests that shut it down themselves reopen it before returning,
    // so there is always a state here to close.
    void TearDown() override { kv_lua_shutdown(); }

    // As members, these live from before SetUp to after TearDown, so files written under them stay
    // in place while the state uses them.
    kd_TempUserData _env;
    kd_TempDir _dir;
};

}  // namespace

TEST_F(LuaTest, PrintAndLogJoinArgumentsAsTostringDoes) {
    struct Case {
        const char* line;
        const char* printed;
    };
    // The expected lines show several things. Arguments are joined with tabs, and '%' passes
    // through unformatted. Integer division prints as an integer (10 // 3 gives 3). 2^53 is a
    // float printed in %.14g form, which is 9.007199254741e+15 with the trailing zero dropped.
    // print prefixes "[LUA]: " and KV.log prefixes "[LUA]::KV:log(): ".
    const std::vector<Case> cases = {
        {"print(1, nil, true)", "[LUA]: 1\tnil\ttrue\n"},
        {"print('100%', '%d %s %n', false)", "[LUA]: 100%\t%d %s %n\tfalse\n"},
        {"print()", "[LUA]: \n"},
        {"print(2.5, 10 // 3, 2^53)", "[LUA]: 2.5\t3\t9.007199254741e+15\n"},
        {"print(setmetatable({}, {__tostring = function() return 'obj' end}))", "[LUA]: obj\n"},
        {"KV.log()", "[LUA]::KV:log(): \n"},
        {"KV.log('a', nil, false, '%s')", "[LUA]::KV:log(): a\tnil\tfalse\t%s\n"},
    };
    // Every line here must succeed and return 0.
    for (const Case& c : cases) {
        int result = -1;
        EXPECT_EQ(exec(c.line, &result), c.printed) << c.line;
        EXPECT_EQ(result, 0) << c.line;
    }
}

TEST_F(LuaTest, ErrorsAreReportedWithTheirTextAndTheStateStaysUsable) {
    // counter starts at 41, so after the failing case with index i the follow-up line must log 42
    // + i. That proves the global survives every failure.
    EXPECT_EQ(exec("counter = 41"), "");
    struct Case {
        const char* line;
        std::string message;
    };
    // Messages are matched as substrings. The parse error also checks the suffix naming
    // kv_lua_exec. Non-string error objects are described by their type, and errors raised inside
    // a __tostring called by print or KV.log surface as ordinary failures.
    const std::vector<Case> cases = {
        {"x = = 1", "ERROR: lua error: [string \"x = = 1\"]:1: unexpected symbol near '='\n"
                    "    -- at: kv_lua_exec() [kavel/kv_lua:"},
        {"error('boom')", "ERROR: lua error: [string \"error('boom')\"]:1: boom\n"},
        {"local t = nil; return t.x", "attempt to index a nil value (local 't')\n"},
        {"error({})", "ERROR: lua error: (error object is a table value)\n"},
        {"error(nil)", "ERROR: lua error: (error object is a nil value)\n"},
        {"print(setmetatable({}, {__tostring = function() error('inner') end}))", "inner\n"},
        {"KV.log(setmetatable({}, {__tostring = function() return {} end}))", "'__tostring' must return a string"},
    };
    for (const Case& c : cases) {
        int result = -1;
        const std::string out = exec(c.line, &result);
        // Every failing line must return 1, not 0 and not the untouched -1.
        EXPECT_EQ(result, 1) << c.line;
        // &c - cases.data() below is the index of the current case: after case 0 counter is 42,
        // after case 6 it is 48. select('#', ...) counts the chunk's varargs, which must be 0 each
        // time.
        EXPECT_TRUE(contains(out, c.message)) << c.line << "\n" << out;
        // Still usable, globals kept, and the stack does not grow with each failure.
        EXPECT_EQ(exec("counter = counter + 1; KV.log(counter, select('#', ...))"),
                  "[LUA]::KV:log(): " + std::to_string(42 + (&c - cases.data())) + "\t0\n");
    }
}

TEST_F(LuaTest, SetSwitchesScriptModeByTruthValue) {
    // Script mode is off right after init.
    EXPECT_FALSE(kv_lua_get_script_mode());
    struct Case {
        const char* line;
        bool mode;
    };
    // set follows Lua truthiness: only nil and false count as false. So set(0) turns the mode on,
    // and set() with no argument sees nil and turns it off.
    for (const Case& c : std::vector<Case>{{"set(true)", true}, {"set(nil)", false}, {"set(0)", true}, {"set()", false}}) {
        // set prints nothing in any of these cases.
        EXPECT_EQ(exec(c.line), "");
        EXPECT_EQ(kv_lua_get_script_mode(), c.mode) << c.line;
    }
}

TEST_F(LuaTest, PrecompiledChunksAreRefusedEverywhere) {
    const std::string bytecode = _dir.path() + "/chunk.luac";
    const std::string module_dir = _dir.path() + "/mods";
    std::filesystem::create_directories(module_dir);
    // string.dump turns the function into a binary chunk. It is written both as a plain file and
    // as mod.lua in a module directory, and also kept in the global bc for the in-script checks
    // below.
    ASSERT_EQ(exec("local dump = string.dump(function() KV.log('bytecode ran') end)\n"
                   "for _, p in ipairs({'" + bytecode + "', '" + module_dir + "/mod.lua'}) do\n"
                   "  local f = assert(io.open(p, 'wb')); f:write(dump); f:close()\n"
                   "end\n"
                   "bc = dump"),
              "");
    const std::string bytes = kd_read_file(bytecode);
    // rfind(..., 0) == 0 is a starts-with test; it confirms the dump really is a binary chunk
    // before it is fed to the loaders.
    ASSERT_EQ(bytes.rfind("\x1bLua", 0), 0u);

    int result = -1;
    // The raw bytes are passed straight to kv_lua_exec, which refuses them because it loads in
    // text-only mode.
    std::string out = exec(bytes, &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(contains(out, "attempt to load a binary chunk (mode is 't')")) << out;

    // kv_lua_fexec must refuse the same chunk when it is read from a file.
    out = kd_capture([&] { result = kv_lua_fexec(bytecode); });
    EXPECT_EQ(result, 1);
    // The fexec report opens with the file path in parentheses, followed by the "lua error():"
    // line.
    EXPECT_EQ(out.rfind("(" + bytecode + ")\nERROR: lua error(): ", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "attempt to load a binary chunk (mode is 't')\n    -- at: kv_lua_fexec()")) << out;

    // From scripts: load, loadfile, dofile and require, whatever mode they ask for.
    EXPECT_EQ(exec("local f, e = load(bc, 'x', 'b'); assert(f == nil and e:find('binary chunk'))\n"
                   "assert(load(function() local s = bc; bc2 = s; bc = nil; return s end) == nil); bc = bc2\n"
                   "assert(loadfile('" + bytecode + "', 'bt') == nil)\n"
                   "assert(not pcall(dofile, '" + bytecode + "'))\n"
                   "package.path = '" + module_dir + "/?.lua'\n"
                   "local ok, e2 = pcall(require, 'mod'); assert(not ok and e2:find('binary chunk'), e2)",
                   &result),
              "");
    // Result 0 means every assert in the block held. load with mode 'b', load from a reader
    // function, loadfile with 'bt', dofile and require all rejected the chunk, whatever mode was
    // asked for.
    EXPECT_EQ(result, 0);

    // Text still loads through the same functions, with or without an environment.
    std::ofstream(module_dir + "/textmod.lua") << "return { answer = 42 }";
    // load's fourth argument supplies an environment table, so y resolves to 5 there and to the
    // global 7 otherwise. require finds textmod through the package.path set in the block above.
    EXPECT_EQ(exec("y = 7; assert(load('return y')() == 7)\n"
                   "assert(load('return y', 'n', 'bt', {y = 5})() == 5)\n"
                   "assert(require('textmod').answer == 42)\n"
                   "assert(dofile('" + module_dir + "/textmod.lua').answer == 42)\n"
                   "assert(loadfile('" + module_dir + "/textmod.lua')().answer == 42)",
                   &result),
              "");
    // All text loads succeed through the same functions that refused the binary chunk.
    EXPECT_EQ(result, 0);
    // out still holds the kv_lua_fexec output, and the dumped function's log line must not appear
    // in it.
    EXPECT_FALSE(contains(out, "bytecode ran"));
}

TEST_F(LuaTest, StartUpFileIsRunFromTheWorkingDirectory) {
    // The fixture's state is closed first because kv_lua_init is run once per case below.
    kv_lua_shutdown();
    struct Case {
        const char* name;
        const char* file;  // null: no file
        std::string printed;
        const char* greeting;
    };
    // A missing file is caught by kv_lua_init's own check. A failing file is reported through
    // kv_lua_fexec: lines before the error still ran ('before' is logged), while lines after it
    // did not, so greeting stays unset.
    const std::vector<Case> cases = {
        {"missing", nullptr,
         "\tkv_lua_init(): Function failed! [COND_TRUE: !kv_OSI::get_instance()->file_exists(\"kluacrt.ldl\")]\n",
         "usable"},
        {"faulty", "KV.log('before')\nerror('start-up broke')\ngreeting = 'never'\n",
         "[LUA]::KV:log(): before\n(kluacrt.ldl)\nERROR: lua error(): kluacrt.ldl:2: start-up broke\n"
         "    -- at: kv_lua_fexec() [kavel/kv_lua:",
         "usable"},
        {"fine", "greeting = 'hello'\n", "", "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own empty directory, so only the file written here can be found as
        // kluacrt.ldl.
        kd_TempDir cwd;
        if (c.file) std::ofstream(cwd.path() + "/kluacrt.ldl") << c.file;
        std::string out;
        // kv_lua_init runs while inside that directory, which shows the file name is resolved
        // against the working directory.
        in_directory(cwd.path(), [&] { out = kd_capture(kv_lua_init); });
        // An empty expectation means init must print nothing at all.
        if (c.printed.empty())
            EXPECT_EQ(out, "");
        else
            EXPECT_TRUE(contains(out, c.printed)) << out;
        // The state opens either way and runs later text.
        EXPECT_EQ(exec("KV.log(greeting or 'usable')"), std::string("[LUA]::KV:log(): ") + c.greeting + "\n");
        // Closed per case so the next kv_lua_init starts from no state.
        kv_lua_shutdown();
    }
    // Back in the repository root, the start-up file there loads silently again, leaving an open
    // state for TearDown to close.
    EXPECT_EQ(kd_capture(kv_lua_init), "");
}

TEST_F(LuaTest, InitScriptComesFromTheUserDataDirectory) {
    kv_OSI* osi = kv_OSI::get_instance();
    // The directory must exist before init.lua can be written into it; whatever creating it prints
    // is discarded.
    kd_capture([&] { osi->create_user_data_dir(); });
    const std::string path = osi->get_user_data_dir() + "/init.lua";
    const std::string loading = "Loading init.lua (" + path + ")...\n";

    int result = -1;
    // With no init.lua present, only the loading line is printed and the result is still 0.
    EXPECT_EQ(kd_capture([&] { result = kv_lua_run_init_script(); }), loading);
    EXPECT_EQ(result, 0);

    std::ofstream(path) << "KV.log('from init')\n";
    std::string out = kd_capture([&] { result = kv_lua_run_init_script(); });
    EXPECT_EQ(result, 0);
    // The loading line comes first, and the script's own output follows it.
    EXPECT_EQ(out.rfind(loading, 0), 0u);
    EXPECT_TRUE(out.ends_with("[LUA]::KV:log(): from init\n")) << out;

    // Opening the stream truncates the file, so it now holds only the failing line.
    std::ofstream(path) << "error('init failed')\n";
    out = kd_capture([&] { result = kv_lua_run_init_script(); });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(contains(out, "init failed")) << out;
}

// No fixture, so no state is open: each call hits its null-state check and must return 1. shutdown
// returns nothing, so its lambda supplies the 1.
TEST(LuaWithoutState, CallsReportFailure) {
    kd_TempUserData env;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string report;
    };
    // The ""s literals keep the embedded NUL, so the report is required to contain that byte
    // between the condition text and " (Returning '1')".
    const std::vector<Case> cases = {
        {"exec", [] { return kv_lua_exec("print(1)"); },
         "\tkv_lua_exec(): Function failed! [COND_NULL: s__lua_state]\0 (Returning '1')\n"s},
        {"fexec", [] { return kv_lua_fexec("kluacrt.ldl"); },
         "\tkv_lua_fexec(): Function failed! [COND_NULL: s__lua_state]\0 (Returning '1')\n"s},
        {"shutdown", [] { kv_lua_shutdown(); return 1; },
         "\tkv_lua_shutdown(): Function failed! [COND_NULL: s__lua_state]\n"},
    };
    for (const Case& c : cases) {
        int result = 0;
        const std::string out = kd_capture([&] { result = c.call(); });
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_TRUE(contains(out, c.report)) << c.name << "\n" << out;
    }
}

TEST_F(LuaTest, ShippedStartUpHelpersWork) {
    int result = -1;
    // clamp(5, 0, 3) is 3 and clamp(-1, 0, 3) is 0; lerp(10, 20, 0.25) is 10 + (20 - 10) * 0.25 =
    // 12.5.
    EXPECT_EQ(exec("KV.log(KV.clamp(5, 0, 3), KV.clamp(-1, 0, 3), KV.lerp(10, 20, 0.25))", &result),
              "[LUA]::KV:log(): 3\t0\t12.5\n");
    EXPECT_EQ(result, 0);
}

TEST_F(LuaTest, ScriptObjectsLoadAndRun) {
    const std::string good = _dir.path() + "/thing.xb";
    const std::string statement = _dir.path() + "/statement.xb";
    std::ofstream(good) << "{ speed = 3, twice = function(self) return self.speed * 2 end }";
    std::ofstream(statement) << "x = 1";

    gm_XBScript xb;
    kd_capture([&] { xb.load(good); });
    ASSERT_TRUE(xb.is_loaded());
    // The loader makes the file's text the value of a local _Self and returns it, so the source is
    // a chunk body that yields the object.
    EXPECT_EQ(xb.get_source(), "local _Self={ speed = 3, twice = function(self) return self.speed * 2 end }\n"
                               "return _Self\n");
    int result = -1;
    // Wrapping the source in a function and calling it runs that chunk. thing:twice() then passes
    // thing as self, giving 3 * 2 = 6.
    EXPECT_EQ(exec("thing = (function() " + xb.get_source() + " end)(); KV.log(thing:twice())", &result),
              "[LUA]::KV:log(): 6\n");
    EXPECT_EQ(result, 0);

    // Not an expression: it loads, and running it is a script error.
    gm_XBScript bad;
    // Loading stores text without running it, so 'x = 1' counts as loaded even though the
    // resulting 'local _Self=x = 1' fails when executed.
    kd_capture([&] { bad.load(statement); });
    EXPECT_TRUE(bad.is_loaded());
    const std::string out = exec(bad.get_source(), &result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(contains(out, "ERROR: lua error: ")) << out;

    // A missing file is reported; a fresh record stays unloaded, a loaded one keeps its source.
    const std::string missing = _dir.path() + "/none.xb";
    gm_XBScript fresh;
    // The missing file is reported by load's file-exists check.
    const std::string report = kd_capture([&] { fresh.load(missing); });
    EXPECT_TRUE(contains(report, "\tload(): Function failed! [COND_TRUE: !kv_OSI::get_instance()->file_exists(p_path)]\n"))
        << report;
    EXPECT_FALSE(fresh.is_loaded());
    EXPECT_EQ(fresh.get_source(), "");
    // A failed load leaves an already loaded object's state as it was.
    kd_capture([&] { xb.load(missing); });
    EXPECT_TRUE(xb.is_loaded());
    EXPECT_TRUE(xb.get_source().starts_with("local _Self={ speed = 3"));
}

TEST_F(LuaTest, ShippedCameraShakeObjectRuns) {
    gm_XBScript xb;
    kd_capture([&] { xb.load("xb_src/cam_shake.xb"); });
    ASSERT_TRUE(xb.is_loaded());
    int result = -1;
    // The source is quoted with a level-2 long bracket, so quotes and single ]] inside the file
    // need no escaping. The asserts require three things: a non-zero offset shortly after start,
    // exactly zero at the full duration, and both coordinates within the amplitude.
    EXPECT_EQ(exec("local shake = KV.xb([==[" + xb.get_source() + "]==])\n"
                   "assert(shake.name == 'cam_shake')\n"
                   "local x, y = shake:offset(0.01)\n"
                   "assert(x ~= 0 or y ~= 0)\n"
                   "local ex, ey = shake:offset(shake.duration)\n"
                   "assert(ex == 0 and ey == 0)\n"
                   "assert(math.abs(x) <= shake.amplitude and math.abs(y) <= shake.amplitude)",
                   &result),
              "");
    EXPECT_EQ(result, 0);
}
