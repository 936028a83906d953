/*
 * Runs the engine's main loop in this process with a scripted display, a null video driver and a
 * recording game, then checks which calls happen and in what order. Every game hook, tree probe
 * hook and display call goes through event(). event() prints an "[ev] name" line and forwards it
 * to the current Script's on_event, so a test can act at a chosen moment; events_of reads those
 * lines back out of captured stdout. configure must run before each kv_run, because it resets
 * g_script and g_frame and installs the factories. Stall paths end the process, so StallTest runs
 * them in a child under EXPECT_EXIT, with stdout sent to a file.
 */
#include <cstdio>
#include <functional>
#include <numeric>
#include <sstream>
#include <regex>

#include <gtest/gtest.h>

#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_aux.h"
#include "kavel/kv_lua.h"
#include "kavel/kv_main.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

// Everything a run prints, with the game's and the display's calls as "[ev] name" lines.
struct Script {
    // Clock reading when the window opens. frames holds one clock reading per frame the display
    // runs, so its length sets how many frames a run has.
    double open_time = 0.0;
    std::vector<double> frames;
    // The frame being run (1-based) as the head counts it, and where to request a stall.
    std::function<void(const char* event, int frame)> on_event;
};
Script g_script;
// Counts frames from 1 and advances at the end of game_frame_end. Display events after that, such
// as present, therefore already see the next number.
int g_frame = 1;

void event(const char* name) {
    kv_print("[ev] %s\n", name);
    if (g_script.on_event) g_script.on_event(name, g_frame);
}

// Game callbacks only record their name; game_frame_end also advances the frame counter after
// recording.
class RecordingHead : public GameAPI {
public:
    void game_init() override { event("game_init"); }
    void game_frame_begin() override { event("game_frame_begin"); }
    void game_frame() override { event("game_frame"); }
    void game_tick() override { event("game_tick"); }
    void game_post_tick() override { event("game_post_tick"); }
    void game_frame_end() override {
        event("game_frame_end");
        ++g_frame;
    }
    void game_shutdown() override { event("game_shutdown"); }
};

// Once added under the tree root, it shows where the fixed pre-physics, post-physics and per-frame
// process passes fall among the game's calls.
class TreeProbe : public gm_Object {
public:
    void _fixed_pre_physics(float) override { event("tree_pre"); }
    void _fixed_post_physics(float) override { event("tree_post"); }
    void _process(float) override { event("tree_frame"); }
};

// Created in test_game_init and deleted in test_game_shutdown. The engine's callback receives the
// pointer at start and nullptr at shutdown.
RecordingHead* g_head = nullptr;

void test_game_init(kv_game_api_callback cb) {
    event("kv_game_init");
    g_head = new RecordingHead();
    cb(g_head);
}
void test_game_shutdown(kv_game_api_callback cb) {
    event("kv_game_shutdown");
    delete g_head;
    g_head = nullptr;
    cb(nullptr);
}

// Built by the engine through the run config; each run copies the current script's timing into a
// fresh display.
kv_Display* make_display() {
    auto* d = new kd_ScriptedDisplay();
    d->open_time = g_script.open_time;
    d->frame_times = g_script.frames;
    d->on_event = [](const char* e) { event(e); };
    return d;
}
kgl_VideoDriver* make_driver() { return new kgl_VideoDriver_Null(); }

// g_frame restarts at 1 so frame numbers seen by on_event are per run. Every run is headless.
void configure(Script script) {
    g_script = std::move(script);
    g_frame = 1;
    kv_RunConfig config;
    config.create_display = make_display;
    config.create_video_driver = make_driver;
    config.game_init = test_game_init;
    config.game_shutdown = test_game_shutdown;
    config.headless = true;
    kv_set_run_config(config);
}

// Runs kv_run in this process and returns what it printed.
std::string run_captured() {
    kd_StdoutCapture cap;
    cap.start();
    // kv_run must return 0 on these paths, which never stall.
    EXPECT_EQ(kv_run(), 0);
    return cap.stop();
}

std::vector<std::string> events_of(const std::string& out) {
    std::vector<std::string> events;
    std::istringstream in(out);
    // Only lines starting with "[ev] " are kept, minus those five characters; all other engine
    // output is ignored.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[ev] ", 0) == 0) events.push_back(line.substr(5));
    return events;
}

// Game ticks per frame, split at each game_frame (and at the end).
std::vector<int> ticks_per_frame(const std::vector<std::string>& events) {
    // A frame's ticks are those recorded since the previous game_frame, since fixed steps run
    // before game_frame. Ticks after the last game_frame are not pushed.
    std::vector<int> result;
    int ticks = 0;
    for (const auto& e : events) {
        if (e == "game_tick") ++ticks;
        if (e == "game_frame") {
            result.push_back(ticks);
            ticks = 0;
        }
    }
    return result;
}

int count(const std::vector<std::string>& events, const std::string& name) {
    return static_cast<int>(std::count(events.begin(), events.end(), name));
}

// Yields start + step, start + 2*step, ..., start + n*step, leaving start itself out; for example
// evenly(0, 0.25, 8) gives 0.25 through 2.0.
std::vector<double> evenly(double start, double step, int n) {
    std::vector<double> v;
    for (int i = 1; i <= n; ++i) v.push_back(start + step * i);
    return v;
}

class MainLoopTest : public ::testing::Test {
protected:
    kd_TempUserData _env;
};

}  // namespace

TEST_F(MainLoopTest, FixedStepsFollowTheAccumulator) {
    struct Case {
        const char* name;
        std::vector<double> frames;
        std::function<void(const std::vector<int>&)> check;
    };
    // 0.016 s is under one fixed step, so frame 1 ticks 0; by 0.032 the total crosses one step, so
    // frame 2 ticks 1. Sixty readings of 1/60 s sum to 59 steps, not 60. Frames of 1 s contribute
    // a capped delta and run 14 or 15 steps each.
    const std::vector<Case> cases = {
        {"two frames of 0.016 s", {0.016, 0.032},
         [](const std::vector<int>& t) { EXPECT_EQ(t, (std::vector<int>{0, 1})); }},
        {"sixty frames of 1/60 s run 59 steps", evenly(0.0, 1.0 / 60.0, 60),
         [](const std::vector<int>& t) { EXPECT_EQ(std::accumulate(t.begin(), t.end(), 0), 59); }},
        {"frames of 1 s are clamped", evenly(0.0, 1.0, 6),
         [](const std::vector<int>& t) {
             for (int n : t) EXPECT_TRUE(n == 14 || n == 15) << n;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure({0.0, c.frames, nullptr});
        const std::string out = run_captured();
        c.check(ticks_per_frame(events_of(out)));
    }
}

// The first delta is 5.016 - 5.0 rather than the raw reading, so the result matches the
// clock-from-zero case: 0 ticks, then 1.
TEST_F(MainLoopTest, FirstFrameIsMeasuredFromWindowOpen) {
    configure({5.0, {5.016, 5.032}, nullptr});
    EXPECT_EQ(ticks_per_frame(events_of(run_captured())), (std::vector<int>{0, 1}));
}

TEST_F(MainLoopTest, CallOrderOfOneFrame) {
    // The probe is added during game_init so that it is in the tree for the run's only frame.
    Script s{0.0, {0.02}, [](const char* e, int) {
                 if (std::string(e) == "game_init") wtree_get_root()->add_child(new TreeProbe());
             }};
    configure(s);
    const std::string out = run_captured();
    // One frame with one fixed step. The tick wraps the tree's physics passes, and game_frame
    // precedes the tree's process pass. present follows game_frame_end, and shutdown runs
    // start-up's steps in reverse.
    const std::vector<std::string> expected = {
        "kv_game_init",   "open_window",      "game_init",     "begin_frame",    "game_frame_begin",
        "game_tick",      "tree_pre",         "tree_post",     "game_post_tick", "game_frame",
        "tree_frame",     "game_frame_end",   "present",       "game_shutdown",  "close_window",
        "kv_game_shutdown",
    };
    EXPECT_EQ(events_of(out), expected);
    // A clean run ends with the exit-code line and no crash report.
    EXPECT_TRUE(out.ends_with("(exit code 0)\n"));
    EXPECT_EQ(out.find("KAVEL PROCESS CRASH REPORT"), std::string::npos);
}

TEST_F(MainLoopTest, ScriptRuntimeLivesUntilAfterTheGameAndHeadlessRunsHaveNoAudio) {
    // Static because the lambda captures nothing; cleared because an earlier run in the same
    // process may have filled it.
    static std::vector<std::string> seen;
    seen.clear();
    Script s{0.0, {0.02}, [](const char* e, int) {
                 const std::string name = e;
                 if (name != "game_init" && name != "kv_game_shutdown") return;
                 // At both ends of the game's life, the headless run has no audio output and Lua
                 // still accepts code.
                 seen.push_back(name + (kv_aux_has_output() ? " audio" : " silent") +
                                (kv_lua_exec("KV.log('" + name + "')") == 0 ? " lua" : " no-lua"));
             }};
    configure(s);
    const std::string out = run_captured();
    EXPECT_EQ(seen, (std::vector<std::string>{"game_init silent lua", "kv_game_shutdown silent lua"}));
    EXPECT_NE(out.find("[LUA]::KV:log(): game_init\n"), std::string::npos) << out;
    // Closed after the run.
    kd_StdoutCapture cap;
    cap.start();
    // Once kv_run has returned, the state is closed, so exec fails its null-state check and
    // returns 1.
    EXPECT_EQ(kv_lua_exec("print(1)"), 1);
    EXPECT_NE(cap.stop().find("[COND_NULL: s__lua_state]"), std::string::npos);
}

TEST_F(MainLoopTest, FpsIsZeroUntilTheClockPassesOneSecond) {
    static std::vector<int> fps_seen;
    fps_seen.clear();
    Script s{0.0, evenly(0.0, 0.25, 8), [](const char* e, int) {
                 // Sampled once per frame, at game_frame.
                 if (std::string(e) == "game_frame") fps_seen.push_back(kv_get_fps());
             }};
    configure(s);
    run_captured();
    // Clock readings 0.25 ... 2.0: the first sample at 1.0 counts 4 frames, the next at 2.0 again 4.
    EXPECT_EQ(fps_seen, (std::vector<int>{0, 0, 0, 4, 4, 4, 4, 4}));
}

TEST_F(MainLoopTest, SmoothValuesEaseInEveryPassWithTheFrameDelta) {
    static kv_smooth_value* value = nullptr;
    static std::vector<float> seen;
    seen.clear();
    class Eased : public gm_Object {
    public:
        void on_smooth_value(kv_smooth_value* v) override { seen.push_back(v->current); }
    };
    // One frame of 0.034 s: two fixed steps, so the value eases 2 x 2 + 1 = 5 times.
    Script s{0.0, {0.034}, [](const char* e, int) {
                 if (std::string(e) != "game_init") return;
                 auto* o = new Eased();
                 wtree_get_root()->add_child(o);
                 value = o->add_smooth_value("zoom");
                 value->enabled = true;
                 value->target = 100.0f;
                 value->rate = 1.0f;
             }};
    configure(s);
    run_captured();
    ASSERT_EQ(seen.size(), 5u);
    // From current 0, the first eased value equals delta times target here, 0.034 * 100 = 3.4. The
    // ease therefore uses the frame's 0.034 s even inside a fixed-step pass.
    EXPECT_NEAR(seen[0], 0.034f * 100.0f, 1e-3);
    EXPECT_LT(seen[4], 100.0f);  // never snaps to the target
}

TEST(SmoothValueEdges, RateZeroAndTolerance) {
    kd_TempUserData env;
    static std::vector<float> still, close, far;
    still.clear();  // kept by an earlier run of this test in the same process
    close.clear();
    far.clear();
    Script s{0.0, {0.1}, [](const char* e, int) {
                 if (std::string(e) == "game_init") {
                     auto* o = new gm_Object();
                     wtree_get_root()->add_child(o);
                     auto add = [o](float cur, float target, float rate) {
                         kv_smooth_value* v = o->add_smooth_value("v");
                         v->enabled = true;
                         v->current = cur;
                         v->target = target;
                         v->rate = rate;
                         return v;
                     };
                     add(5, 10, 0);                    // rate 0: never changes
                     add(1000.0f, 1000.009f, 50);      // within the relative tolerance: stops
                     add(0.0f, 0.000005f, 50);         // within the absolute tolerance: stops
                 }
                 if (std::string(e) == "game_frame_end") {
                     // The root's first child is the object added at game_init, and smooth_values
                     // keep the order in which they were added.
                     auto* o = wtree_get_root()->get_child(0);
                     still.push_back(o->smooth_values[0]->current);
                     close.push_back(o->smooth_values[1]->current);
                     far.push_back(o->smooth_values[2]->current);
                 }
             }};
    configure(s);
    run_captured();
    // One frame of 0.1 s, so each vector holds one reading. Rate 0 leaves 5 as it is, and stopping
    // within tolerance leaves current where it was instead of snapping it to the target.
    EXPECT_EQ(still, std::vector<float>{5.0f});
    EXPECT_EQ(close, std::vector<float>{1000.0f});
    EXPECT_EQ(far, std::vector<float>{0.0f});
}

// Stall paths end the process: each runs in a child whose output goes to a file.
class StallTest : public ::testing::Test {
protected:
    void run_expecting_exit(const Script& s, int code) {
        const std::string file = _dir.path() + "/out.txt";
        // The block runs in a child process. kv_run must end the process with the given code, so
        // output reaches this test only through the file, read after the child exits.
        EXPECT_EXIT(
            {
                kd_TempUserData env;
                std::freopen(file.c_str(), "w", stdout);
                configure(s);
                kv_run();
            },
            ::testing::ExitedWithCode(code), "");
        _out = kd_read_file(file);
        _events = events_of(_out);
    }
    kd_TempDir _dir;
    std::string _out;
    std::vector<std::string> _events;
};

TEST_F(StallTest, DuringStartUpIsFrameZeroAndSkipsGameInit) {
    Script s{0.0, {0.02, 0.04}, [](const char* e, int) {
                 if (std::string(e) == "open_window") kv_stall(-1, "Could not create OS window!");
             }};
    // Stall code -1 shows up as exit status 255, since only the low eight bits of a status
    // survive. It is reported as frame 0; game_init never runs, while both shutdown calls do.
    run_expecting_exit(s, 255);
    EXPECT_NE(_out.find("Kavel stall info (frame 0):\n\tCould not create OS window!\nExiting with code: -1\n"),
              std::string::npos);
    EXPECT_EQ(count(_events, "game_init"), 0);
    EXPECT_EQ(count(_events, "game_shutdown"), 1);
    EXPECT_EQ(count(_events, "kv_game_shutdown"), 1);
    EXPECT_EQ(_out.find("(exit code 0)"), std::string::npos);
}

TEST_F(StallTest, DuringTheFixedStepsOfFrameNIsReportedAsN) {
    Script s{0.0, evenly(0.0, 0.02, 10), [](const char* e, int frame) {
                 // The tick runs during frame 3, before game_frame_end advances the counter, so
                 // the report says frame 3.
                 if (std::string(e) == "game_tick" && frame == 3) kv_stall(4, "tick failed");
             }};
    run_expecting_exit(s, 4);
    EXPECT_NE(_out.find("KAVEL PROCESS CRASH REPORT INCOMING!!!\nKavel stall info (frame 3):\n\ttick failed\n"
                        "Exiting with code: 4\n"),
              std::string::npos);
    EXPECT_EQ(count(_events, "game_frame"), 2);  // frame 3 never reaches game_frame
    EXPECT_EQ(count(_events, "game_shutdown"), 1);
}

TEST_F(StallTest, LaterInFrameNIsReportedAsNPlusOne) {
    Script s{0.0, evenly(0.0, 0.02, 10), [](const char* e, int frame) {
                 // The counter is still 3 inside game_frame_end because it advances only after the
                 // event; the report still names frame 4.
                 if (std::string(e) == "game_frame_end" && frame == 3) kv_stall(9, "late");
             }};
    run_expecting_exit(s, 9);
    EXPECT_NE(_out.find("Kavel stall info (frame 4):\n\tlate\n"), std::string::npos);
    EXPECT_EQ(count(_events, "game_frame"), 3);
    // The rest of frame 3 still runs, and frame 4's fixed steps run before the gate.
    EXPECT_EQ(count(_events, "present"), 3);
    EXPECT_EQ(count(_events, "begin_frame"), 4);
    EXPECT_EQ(count(_events, "game_shutdown"), 1);
    EXPECT_EQ(count(_events, "close_window"), 0);  // the window is not closed on this path
}

TEST_F(StallTest, RequestedInTheLastFrameStillExitsWithItsCode) {
    Script s{0.0, {0.02, 0.04}, [](const char* e, int frame) {
                 // Two readings mean two frames. The second frame's present already sees g_frame
                 // 3, so the report says frame 3 although no third frame runs, and the exit code
                 // is still 2.
                 if (std::string(e) == "present" && frame == 3) kv_stall(2, "at the end");
             }};
    run_expecting_exit(s, 2);
    EXPECT_NE(_out.find("Kavel stall info (frame 3):\n\tat the end\n"), std::string::npos);
    EXPECT_EQ(count(_events, "game_shutdown"), 1);
}
