// The map prefab editor in the real client under Xvfb, driven with xdotool: F5 opens it on the
// menu map, a click in the tree selects a building and moves the gizmo to it, the inspector moves
// the building on screen, the dialog adds a prefab, and Ctrl+S saves a map that a headless server
// then plays and a client joins. Screenshots of each step are kept in the build folder.
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "kavel/kv_xcfg.h"
#include "tests/support/game_process_test.h"

namespace {

using namespace std::chrono_literals;

const std::string SHOT_DIR = KD_BINARY_DIR;

// The editor's part of the state line.
struct EditorState {
    int prefabs = 0;
    std::string selected;  // "none", or the title and prefab id
    float x = 0, y = 0;    // the selected prefab's position
    std::string gizmo;     // "hidden" or "x,y"
    std::string dialog;
};

std::optional<EditorState> parse_editor(const std::string& line) {
    static const std::regex editor(
        R"re(editor: map m_unnamed04, prefabs (\d+), selected (none|"[^"]*" #\d+)(?: at (-?[\d.]+),(-?[\d.]+) rotation -?[\d.]+)?, gizmo (hidden|-?[\d.]+,-?[\d.]+), camera [^,]+,[^ ]+ zoom offset [^,]+, dialog (open|closed))re");
    std::smatch m;
    if (!std::regex_search(line, m, editor)) return std::nullopt;
    EditorState s;
    s.prefabs = std::stoi(m[1]);
    s.selected = m[2];
    if (m[3].matched) s.x = std::stof(m[3]), s.y = std::stof(m[4]);
    s.gizmo = m[5];
    s.dialog = m[6];
    return s;
}

bool greenish(const std::array<int, 3>& c) { return c[1] > c[0] + 8 && c[1] > c[2] + 8; }
bool greyish(const std::array<int, 3>& c) { return std::abs(c[0] - c[1]) < 16 && c[2] >= c[1] - 4; }

class MapEditorE2E : public kd_GameProcessTest {
protected:
    MapEditorE2E()
        : kd_GameProcessTest(
              R"({"videoSettings": {"initFullscreen": false}, "experiments": {"mapEditorEnabled": true}})") {}

    // Control held over a few frames while the letter is pressed, as a person types a shortcut.
    void control_and(kd_Child& client, const std::string& window, const std::string& letter) {
        focus(window);
        tool({"keydown", "ctrl"});
        state_line(client, window);
        key(client, window, letter);
        tool({"keyup", "ctrl"});
    }

    std::optional<EditorState> editor_state(kd_Child& client, const std::string& window) {
        const std::optional<std::string> line = state_line(client, window);
        return line ? parse_editor(*line) : std::nullopt;
    }
};

}  // namespace

TEST_F(MapEditorE2E, AMapMakerMovesABuildingAddsAPrefabAndSavesAMapThatAServerPlays) {
    auto client = start_client({}, "editor");
    const std::string window = window_of(*client);
    ASSERT_FALSE(window.empty()) << client->output();
    ASSERT_TRUE(client->wait_for(std::regex("client: first menu frame drawn"), 60s)) << client->output();
    // Room for the map between the tree and the inspector.
    tool({"windowsize", "--sync", window, "1280", "720"});
    state_line(*client, window);  // a frame at the new size

    key(*client, window, "F5");
    auto s = editor_state(*client, window);
    ASSERT_TRUE(s) << client->output();
    EXPECT_EQ(s->prefabs, 41);
    EXPECT_EQ(s->selected, "none");
    EXPECT_EQ(s->gizmo, "hidden");
    EXPECT_GT(screenshot(window, SHOT_DIR + "/map_editor_open.png"), DRAWN_COLOURS) << "the editor and the map";
    const auto before = pixel(window, 340, 450);  // the warehouse floor, left of the centre
    ASSERT_TRUE(before && greyish(*before)) << (*before)[0] << "," << (*before)[1] << "," << (*before)[2];

    // The warehouse is the fifteenth row of the tree (after fourteen border walls).
    click(*client, window, 100, 271);
    s = editor_state(*client, window);
    ASSERT_TRUE(s) << client->output();
    EXPECT_EQ(s->selected, "\"Warehouse\" #14");
    EXPECT_EQ(s->gizmo, "0.000000,0.000000");
    // The gizmo's yellow centre stands on the building, in the middle of the window.
    const auto centre = pixel(window, 640, 360);
    ASSERT_TRUE(centre);
    EXPECT_GT((*centre)[0], 180);
    EXPECT_GT((*centre)[1], 150);
    EXPECT_LT((*centre)[2], 120);
    EXPECT_GT(screenshot(window, SHOT_DIR + "/map_editor_selected.png"), DRAWN_COLOURS) << "the selection";

    // A double click on the position's x number turns it into a text field.
    click(*client, window, 1040, 38, 2);
    focus(window);
    tool({"type", "--delay", "60", "300"});
    key(*client, window, "Return");
    s = editor_state(*client, window);
    ASSERT_TRUE(s) << client->output();
    EXPECT_FLOAT_EQ(s->x, 300.0f);
    EXPECT_FLOAT_EQ(s->y, 0.0f);
    EXPECT_EQ(s->gizmo, "0.000000,0.000000");  // the gizmo marks where the selection was made
    const auto after = pixel(window, 340, 450);  // now the ground beside the building
    ASSERT_TRUE(after && greenish(*after)) << (*after)[0] << "," << (*after)[1] << "," << (*after)[2];
    EXPECT_GT(screenshot(window, SHOT_DIR + "/map_editor_moved.png"), DRAWN_COLOURS) << "the moved building";

    // Ctrl+A opens the dialog; a double click on its second entry adds a bunker at the origin.
    control_and(*client, window, "a");
    s = editor_state(*client, window);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dialog, "open");
    EXPECT_GT(screenshot(window, SHOT_DIR + "/map_editor_dialog.png"), DRAWN_COLOURS) << "the dialog";
    const size_t from = client->output().size();
    click(*client, window, 500, 334, 2);
    ASSERT_TRUE(client->wait_for(std::regex("Instantiate p_bunker \\(41\\) \\[\\d+\\]\n"), 10s, from))
        << client->output().substr(from);
    s = editor_state(*client, window);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->prefabs, 42);
    EXPECT_EQ(s->dialog, "closed");
    EXPECT_GT(screenshot(window, SHOT_DIR + "/map_editor_added.png"), DRAWN_COLOURS) << "the added prefab";

    control_and(*client, window, "s");
    const std::string saved_path = user_data() + "/maps/m_unnamed04_edit1.xcf";
    ASSERT_TRUE(client->wait_for(std::regex("map editor: Saved as m_unnamed04_edit1 in"), 10s)) << client->output();
    EXPECT_EQ(client->stop(), 0) << client->output();

    // The document: the warehouse where it was put and the bunker at the end.
    kv_XCFG saved;
    saved._load(saved_path);
    ASSERT_TRUE(saved.is_loaded());
    const kv_JsonValue& prefabs = saved.jdoc()["mapPrefabs"];
    ASSERT_TRUE(prefabs.IsArray());
    ASSERT_EQ(prefabs.Size(), 42u);
    EXPECT_STREQ(prefabs[14]["assetID"].GetString(), "p_warehouse");
    EXPECT_DOUBLE_EQ(prefabs[14]["pos"][0].GetDouble(), 300.0);
    EXPECT_DOUBLE_EQ(prefabs[14]["pos"][1].GetDouble(), 0.0);
    EXPECT_STREQ(prefabs[41]["assetID"].GetString(), "p_bunker");

    // A server named to play it does, and a client joins it.
    auto server = start_server(R"({"hostSettings": {"port": 0}, "gameSettings": {"map_VFS": "m_unnamed04_edit1"}})");
    ASSERT_NE(port, 0) << server->output();
    EXPECT_NE(server->output().find("match server ready: map m_unnamed04_edit1"), std::string::npos);
    EXPECT_EQ(server->output().find("generate_server_map: cannot instantiate"), std::string::npos) << server->output();
    auto player = start_client({"--connect", "127.0.0.1:" + std::to_string(port)}, "player");
    const std::string player_window = window_of(*player);
    ASSERT_FALSE(player_window.empty()) << player->output();
    bool joined = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !joined && std::chrono::steady_clock::now() < deadline;) {
        const std::optional<std::string> line = state_line(*player, player_window);
        joined = line && line->find("menu 0, connected 1, map m_unnamed04_edit1,") != std::string::npos;
        if (!joined) std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(joined) << player->output();
    EXPECT_EQ(player->stop(), 0) << player->output();
    EXPECT_EQ(server->stop(), 0) << server->output();
}
