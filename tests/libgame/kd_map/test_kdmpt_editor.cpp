// The map prefab editor on the shipped menu map, in real UI frames without back-ends: the context
// and fonts are real, the mouse and keys are set by hand, and the video driver records.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "kavel/gm_camera.h"
#include "kavel/kv_imgui.h"
#include "kavel/kv_input.h"
#include "kavel/kv_main.h"
#include "kavel/kv_osi.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/tools/kdmpt.h"
#include "libgame/kd_map/tools/kdmpt_checks.h"
#include "libgame/kd_map/tools/kdmpt_editor.h"
#include "libgame/kd_map/tools/kdmpt_map_writer.h"
#include "libgame/kd_map/tools/kdmpt_ui.h"
#include "libgame/net/kelnet_records.h"
#include "tests/support/headless_ui.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_display.h"
#include "tests/support/test_env.h"

namespace {

// The shipped map every test loads. The tests find its prefabs by title ("Warehouse", "Small
// house", "Concrete wall", "Bunker"), so they depend on its contents.
constexpr const char* MAP = "m_unnamed04";

// The listed prefabs in tree order, each top-level one followed by its sub-prefabs.
std::vector<KD_MapPrefab*> tree_order(const KDMPT_PrefabTable& table) {
    // The table is walked in its own iteration order. The result is the expected row order for the
    // tree test, and its length is more than the table's size whenever a prefab has sub-prefabs.
    std::vector<KD_MapPrefab*> out;
    for (const auto& [instance, record] : table) {
        out.push_back(record->prefab);
        for (const auto& child : record->children) out.push_back(child->prefab);
    }
    return out;
}

class EditorTest : public ::testing::Test {
protected:
    // The cfg assets are built before the map is created and the editor loads MAP, because
    // load_map looks the map up among them. The closing frame() runs one UI frame, so the editor's
    // windows exist for FindWindowByName.
    void SetUp() override {
        kv_OSI::get_instance()->create_user_data_dir();
        kv_wmgr_instantiate_display(new kd_ScriptedDisplay());
        // driver is a fixture member. TearDown detaches it before the fixture is destroyed.
        kv_wmgr_set_video_driver(&driver);
        kv_input_init();
        kd_headless_ui_setup({1920, 1080});
        kv_set_frame_delta(1.0f / 60.0f);
        wtree_init();
        quiet([] { kv_vfs_build_cfg_assets("cfg"); });
        map = KD_Map::create_map();
        quiet([&] {
            editor = create_editor();
            editor->load_map(MAP);
        });
        editor->set_input_record(&input);
        frame();
    }
    void TearDown() override {
        // TearDown clears the cfg assets last, so each test's SetUp builds them again from "cfg".
        quiet([] { wtree_teardown(); });
        kv_imgui_shutdown();
        kv_wmgr_close_window();
        kv_wmgr_set_video_driver(nullptr);
        kv_vfs_clear_cfg_assets();
    }
    // Returns the captured output. Many calls throw it away to keep the test log quiet, while
    // others count reports in it.
    static std::string quiet(const std::function<void()>& fn) { return kd_capture(fn); }

    // Every input helper below ends with this call, so each change of mouse, key or text is seen
    // by a tree update.
    void frame() {
        wtree_frame_update();
        kv_input_end_frame();
    }
    void mouse(float x, float y, bool down) {
        // With no back-end, the mouse is written straight into ImGui's IO before the frame.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        frame();
    }
    void click(float x, float y) {
        // Press and release go in separate frames, because ImGui finds clicks from changes of
        // MouseDown between frames.
        mouse(x, y, true);
        mouse(x, y, false);
    }
    void double_click(float x, float y) {
        // Two clicks take four frames of 1/60 s. They count as a double click only while ImGui's
        // MouseDoubleClickTime is longer than that, and the tree test sets it to zero for exactly
        // this reason.
        click(x, y);
        click(x, y);
    }
    void key(const char* name, bool down) {
        // Only queues a press or release for a named key. It runs no frame.
        const int32_t code = kv_input_key_code(name);
        if (down)
            kv_input_on_key_press(code);
        else
            kv_input_on_key_release(code);
    }
    void control_and(const char* name) {
        // Ctrl goes down first and comes up last, so the key is seen with Ctrl held in the first
        // frame. Both are up before the second frame, so the next call is a fresh press.
        key("KEY_LEFT_CONTROL", true);
        key(name, true);
        frame();
        key(name, false);
        key("KEY_LEFT_CONTROL", false);
        frame();
    }
    void wheel(int32_t button) {
        // Each call is one press in one frame, and the zoom cases below count calls as wheel
        // steps.
        _msig_input_set_mouse_press(button, true);
        frame();
    }
    // Types into the UI's focused text field and confirms with Enter.
    void type_and_enter(const std::string& text) {
        ImGuiIO& io = ImGui::GetIO();
        // The characters are queued and sent in one frame. Enter is then held for one frame and
        // released in the next, so ImGui sees a full press that confirms the field.
        for (char c : text) io.AddInputCharacter(static_cast<unsigned>(c));
        frame();
        io.KeysDown[ImGuiKey_Enter] = true;
        frame();
        io.KeysDown[ImGuiKey_Enter] = false;
        frame();
    }
    static ImGuiWindow* window(const char* title) { return ImGui::FindWindowByName(title); }
    // The centre of the inspector's n-th row of framed widgets (0: position, 1: rotation, 2: reset).
    ImVec2 inspector_row(int n, float x_in_window = 60.0f) {
        ImGuiWindow* w = window("[KDMPT] Prefab Inspector");
        const ImGuiStyle& style = ImGui::GetStyle();
        // A framed row is one frame height plus the vertical item spacing. The first row's centre
        // sits below the title bar and window padding, half a frame height down. Row n is n rows
        // further down, and x_in_window picks the widget within the row.
        const float row = ImGui::GetFrameHeight() + style.ItemSpacing.y;
        return {w->Pos.x + x_in_window,
                w->Pos.y + w->TitleBarHeight() + style.WindowPadding.y + ImGui::GetFrameHeight() * 0.5f + row * n};
    }
    void select(KD_MapPrefab* prefab) {
        // If the prefab is in no record, nothing is selected. The frame() afterwards lets the
        // selection reach the tree, the inspector and the gizmo.
        for (const auto& [instance, record] : editor->get_prefab_table())
            if (record->prefab == prefab) editor->select_prefab(record);
        frame();
    }
    KD_MapPrefab* prefab_titled(const std::string& title, int nth = 0) {
        // nth counts down at each title match and returns on the match where it was 0. For
        // example, with nth 1 the first match sees 1 and moves on, and the second match returns.
        for (const auto& [id, prefab] : KD_Map::get_prefab_table())
            if (prefab->config.title == title && nth-- == 0) return prefab;
        return nullptr;
    }

    kd_TempUserData user_data;
    kd_RecordingDriver driver;
    InputRecord input;
    KD_Map* map = nullptr;
    KDMPT_Editor* editor = nullptr;
};

}  // namespace

TEST_F(EditorTest, ChildrenWindowsAndCameraAtCreation) {
    // The child order is camera, gizmo, tree, inspector, dialog. The tests below reach each child
    // through its getter, and this line pins those getters to these indexes.
    ASSERT_EQ(editor->get_child_count(), 5);
    EXPECT_EQ(editor->get_child(0), editor->get_camera());
    EXPECT_EQ(editor->get_child(1), editor->get_gizmo());
    EXPECT_EQ(editor->get_child(2), editor->get_tree());
    EXPECT_EQ(editor->get_child(3), editor->get_inspector());
    EXPECT_EQ(editor->get_child(4), editor->get_dialog());
    EXPECT_EQ(gm_Camera::get_current(), editor->get_camera());
    EXPECT_EQ(editor->get_camera()->zoom, (kv_vec2{1, 1}));
    EXPECT_TRUE(editor->get_camera()->fit_window);
    EXPECT_EQ(editor->get_gizmo()->draw_index, 16);
    EXPECT_EQ(editor->get_current_map(), MAP);
    EXPECT_EQ(editor->get_prefab_table().size(), KD_Map::get_prefab_table().size());

    // The inspector is 300 wide, placed at x 1920 with pivot {1, 0}, so its left edge lands at
    // 1920 - 300 = 1620, which is checked below. The dialog's {0.5, 0.5} pivot at {960, 540}
    // centres it on the 1920x1080 screen.
    const kd_WindowSettings rows[] = {
        {editor->get_tree(), "[KDMPT] Prefabs", {300, 1080}, {0, 0}, false, 2, 1, 256, {0, 0}},
        {editor->get_inspector(), "[KDMPT] Prefab Inspector", {300, 1080}, {1, 0}, false, 2, 1, 256, {1920, 0}},
        {editor->get_dialog(), "[KDMPT] Add Prefab Dialog", {400, 160}, {0.5f, 0.5f}, true, 2, 2, 256, {960, 540}},
    };
    for (const kd_WindowSettings& r : rows) kd_expect_window_settings(r);
    // The tree and the inspector stand from the start, the dialog waits for Ctrl+A.
    EXPECT_TRUE(editor->get_tree()->open && editor->get_inspector()->open);
    EXPECT_FALSE(editor->get_dialog()->open);
    ImGuiWindow* inspector = window("[KDMPT] Prefab Inspector");
    ASSERT_NE(inspector, nullptr);
    EXPECT_FLOAT_EQ(inspector->Pos.x, 1620.0f);
    EXPECT_FLOAT_EQ(inspector->Size.y, 1080.0f);
}

TEST_F(EditorTest, ASecondCreationAndASecondMapAreReportedAndChangeNothing) {
    const std::string out = quiet([&] {
        // A second create_editor returns the same editor and reports once. A second load_map is
        // refused because a map is already loaded, so the loaded map stays MAP.
        EXPECT_EQ(create_editor(), editor);
        editor->load_map("m_duel01");
    });
    EXPECT_EQ(kd_count_of(out, "[COND_TRUE: _editor]"), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "libgame/kd_map/tools/kdmpt:"), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "[COND_TRUE: !_currentMap.empty()]"), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "libgame/kd_map/tools/kdmpt_editor:"), 1u) << out;
    EXPECT_EQ(editor->get_current_map(), MAP);
    EXPECT_EQ(map->get_asset_id(), MAP);
}

TEST_F(EditorTest, AnUnknownMapIsReportedAndTheEditorCanBeAskedAgain) {
    // Removing the editor from the root and destroying its subtree leaves get_editor() null, so
    // create_editor makes a new one.
    wtree_get_root()->remove_child(editor);
    quiet([&] { editor->destroy_subtree(); });
    EXPECT_EQ(get_editor(), nullptr);
    const std::string out = quiet([&] {
        editor = create_editor();
        editor->load_map("m_nowhere");
    });
    EXPECT_EQ(kd_count_of(out, "[COND_TRUE: !kv_vfs_has_cfg_asset(p_assetID)]"), 1u) << out;
    // A map that is not among the cfg assets is reported and leaves the current map empty. That is
    // why the later load of m_duel01 is not refused.
    EXPECT_TRUE(editor->get_current_map().empty());
    quiet([&] { editor->load_map("m_duel01"); });
    EXPECT_EQ(editor->get_current_map(), "m_duel01");
    EXPECT_EQ(map->get_asset_id(), "m_duel01");
}

TEST_F(EditorTest, TreeNodesAreNumberedInDrawingOrderAndAClickSelectsThePrefabAndMovesTheGizmo) {
    const std::vector<KD_MapPrefab*> expected = tree_order(editor->get_prefab_table());
    // Sub-prefabs are rows of their own, so the tree has more rows than the map has prefabs.
    ASSERT_GT(expected.size(), KD_Map::get_prefab_table().size());  // the warehouse lists two sub-prefabs
    EXPECT_FALSE(editor->get_gizmo()->sprite_visible);

    // Every row of the tree, clicked from the top: the selection counts up through the nodes. A
    // click on a node with children also folds it, so such a node is clicked once more to open it.
    ImGui::GetIO().MouseDoubleClickTime = 0.0f;
    // MouseDoubleClickTime is set to zero just above, so the two clicks on a node with children
    // stay two single clicks and do not become one double click.
    ImGuiWindow* tree = window("[KDMPT] Prefabs");
    ASSERT_NE(tree, nullptr);
    const ImGuiStyle& style = ImGui::GetStyle();
    // Tree nodes are unframed, so a row is one font height plus the item spacing. A node with
    // children adds one item spacing after its own row and another after its last child.
    const float row = ImGui::GetFontSize() + style.ItemSpacing.y;
    const float separator = style.ItemSpacing.y;
    float y = tree->Pos.y + tree->TitleBarHeight() + style.WindowPadding.y + ImGui::GetFontSize() * 0.5f;
    int32_t n = 0;
    for (const auto& [instance, record] : editor->get_prefab_table()) {
        std::vector<KD_MapPrefab*> rows{record->prefab};
        for (const auto& child : record->children) rows.push_back(child->prefab);
        for (size_t i = 0; i < rows.size(); ++i) {
            ++n;
            click(100.0f, y);
            if (i == 0 && rows.size() > 1) click(100.0f, y);
            // tree_selection counts rows from 1, in drawing order.
            ASSERT_EQ(editor->get_tree()->tree_selection, n) << "at y " << y;
            const KDMPT_UI_Inspector& inspector = *editor->get_inspector();
            ASSERT_TRUE(inspector.selection);
            EXPECT_EQ(inspector.selection->prefab, rows[i]) << "node " << n;
            EXPECT_EQ(inspector.selection->prefab, expected[static_cast<size_t>(n) - 1]) << "node " << n;
            EXPECT_EQ(editor->get_gizmo()->position, rows[i]->get_global_position()) << "node " << n;
            EXPECT_TRUE(editor->get_gizmo()->sprite_visible);
            // For example, with a top-level node at y and two children, the children sit at y +
            // row + sep and y + 2 row + sep, and the next top-level node at y + 3 row + 2 sep.
            y += row + (rows.size() > 1 && (i == 0 || i + 1 == rows.size()) ? separator : 0.0f);
        }
    }
    EXPECT_EQ(static_cast<size_t>(n), expected.size());

    // The gizmo marks the selection over everything else: it is drawn last.
    driver.draws.clear();
    frame();
    ASSERT_FALSE(driver.draws.empty());
    EXPECT_EQ(driver.draws.back().texture_id, editor->get_gizmo()->texture.id);
}

TEST_F(EditorTest, NodeLabelsTellPlacedFromAddedPrefabsAndShowTheDepth) {
    KD_MapPrefab* warehouse = prefab_titled("Warehouse");
    ASSERT_NE(warehouse, nullptr);
    ASSERT_FALSE(warehouse->sub_prefabs.empty());
    // A placed prefab at depth 0 gets "> ". Its sub-prefab at depth 1 gets "-> " and shows the
    // parent's prefab_id, not an id of its own.
    KDMPT_Prefab placed{warehouse, {}}, sub{warehouse->sub_prefabs[0], {}};
    EXPECT_EQ(KDMPT_UI_PrefabTree::node_label(placed, 0), "> Warehouse (#" + std::to_string(warehouse->prefab_id) + ")");
    EXPECT_EQ(KDMPT_UI_PrefabTree::node_label(sub, 1), "-> Office (#" + std::to_string(warehouse->prefab_id) + ")");

    // The next id is read before instantiate so that the added prefab can be found by it. An added
    // prefab's label begins with ">*".
    const int32_t next = KD_Map::get_next_prefab_id();
    quiet([&] { editor->instantiate("p_rock"); });
    KD_MapPrefab* added = KD_Map::get_prefab(next);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(KDMPT_UI_PrefabTree::node_label(KDMPT_Prefab{added, {}}, 0), ">* Rock (#" + std::to_string(next) + ")");
}

TEST_F(EditorTest, InspectorEditsMoveAndTurnThePrefabAndResetBringsItBack) {
    KD_MapPrefab* house = prefab_titled("Small house");
    ASSERT_NE(house, nullptr);
    const kv_vec2 placed = house->position;
    const float placed_rotation = house->rotation;
    select(house);

    const ImVec2 x_field = inspector_row(0, 40.0f);
    // A double click puts an ImGui drag field into text entry, so typing and Enter set the value
    // exactly. Both edits must reach committed_position and committed_rotation as well.
    double_click(x_field.x, x_field.y);
    type_and_enter("250");
    const ImVec2 rotation_field = inspector_row(1);
    double_click(rotation_field.x, rotation_field.y);
    type_and_enter("90");
    EXPECT_EQ(house->position, (kv_vec2{250.0f, placed.y}));
    EXPECT_FLOAT_EQ(house->rotation, 90.0f);
    // The scene took the new transform: the prefab is drawn there.
    EXPECT_EQ(house->committed_position, house->position);
    EXPECT_FLOAT_EQ(house->committed_rotation, 90.0f);

    // Dragging the y number to the right raises it.
    const ImVec2 y_field = inspector_row(0, 200.0f);
    mouse(y_field.x, y_field.y, true);
    // Ten frames move the mouse 4 px each, 40 px in all, with the button held. The bound of more
    // than 20 leaves the drag speed free while still requiring a rise.
    for (int i = 1; i <= 10; ++i) mouse(y_field.x + 4.0f * i, y_field.y, true);
    mouse(y_field.x + 40.0f, y_field.y, false);
    EXPECT_GT(house->position.y, placed.y + 20.0f);
    EXPECT_FLOAT_EQ(house->position.x, 250.0f);

    const ImVec2 reset = inspector_row(2, 50.0f);
    // Reset restores both the position and the rotation that the map document placed.
    click(reset.x, reset.y);
    EXPECT_EQ(house->position, placed);
    EXPECT_FLOAT_EQ(house->rotation, placed_rotation);
}

TEST_F(EditorTest, AnAddedPrefabHasNoResetButton) {
    quiet([&] { editor->instantiate("p_rock"); });
    KD_MapPrefab* rock = KD_Map::get_prefab(KD_Map::get_next_prefab_id() - 1);
    ASSERT_NE(rock, nullptr);
    select(rock);
    rock->position = {10, 20};
    // Where a map-placed prefab has its button, the first layer switch stands instead.
    const ImVec2 row = inspector_row(2, 12.0f);
    click(row.x, row.y);
    EXPECT_EQ(rock->position, (kv_vec2{10, 20}));
    EXPECT_FALSE(editor->get_inspector()->layer_switches[KDMPT_UI_Inspector::SHADOW]);
}

TEST_F(EditorTest, LayerSwitchesHideTheirSpriteOnWhicheverPrefabIsSelected) {
    KD_MapPrefab* first = prefab_titled("Small house", 0);
    KD_MapPrefab* second = prefab_titled("Small house", 1);
    ASSERT_TRUE(first && second);
    KDMPT_UI_Inspector& inspector = *editor->get_inspector();
    // The order here must match the layer indexes, because the vector is compared element by
    // element with expected[layer]: shadow, floor, wall, second shadow, roof.
    const auto sprites = [](KD_MapPrefab* p) {
        return std::vector<bool>{p->shadow_sprite->visible, p->floor_sprite->visible, p->wall_sprite->visible,
                                 p->shadow_sprite2->visible, p->roof_sprite->visible};
    };
    select(first);
    for (size_t layer = 0; layer < KDMPT_UI_Inspector::LAYER_COUNT; ++layer) {
        SCOPED_TRACE(KDMPT_UI_Inspector::LAYER_LABELS[layer]);
        // Each pass switches exactly one layer off. The frame() applies it to the selected
        // prefab's sprites.
        inspector.layer_switches.fill(true);
        inspector.layer_switches[layer] = false;
        frame();
        std::vector<bool> expected(KDMPT_UI_Inspector::LAYER_COUNT, true);
        expected[layer] = false;
        EXPECT_EQ(sprites(first), expected);
    }

    // "Display roof texture" off: the roof goes, and stays gone on the next prefab selected.
    inspector.layer_switches.fill(true);
    // The switch stays off across selections: the roof of the first prefab stays hidden, and the
    // second prefab's roof is hidden when it is selected, while its walls still show.
    inspector.layer_switches[KDMPT_UI_Inspector::ROOF] = false;
    frame();
    select(second);
    EXPECT_FALSE(first->roof_sprite->visible);
    EXPECT_FALSE(second->roof_sprite->visible);
    EXPECT_TRUE(second->wall_sprite->visible);
}

TEST_F(EditorTest, TheDialogListsPrefabDocumentsOnly) {
    kd_TempDir extra;
    // Of these five documents, only "mp_crate_row" and "p_extra" should be listed. The expected
    // list is "mp_crate_row" first, then every asset id starting with "p_" in kv_vfs_cfg_asset_ids
    // order.
    for (const char* name : {"mp_crate_row", "p_extra", "m_other", "xp_thing", "pf_old"})
        std::ofstream(extra.path() + "/" + name + ".xcf") << R"({"prefabSetup": {"title": "x"}})";
    quiet([&] { kv_vfs_add_cfg_assets(extra.path()); });
    std::vector<kv_str> expected{"mp_crate_row"};
    for (const kv_str& id : kv_vfs_cfg_asset_ids())
        if (id.starts_with("p_")) expected.push_back(id);
    EXPECT_EQ(KDMPT_UI_AddPrefabDialog::list_prefab_assets(), expected);
    EXPECT_GE(expected.size(), 10u);
    EXPECT_EQ(editor->get_dialog()->dialog_selection, 0);
}

TEST_F(EditorTest, ControlATogglesTheDialogAndItsCloseRules) {
    KDMPT_UI_AddPrefabDialog& dialog = *editor->get_dialog();
    // Ctrl+A toggles the dialog: the first press opens it and the second closes it.
    control_and("KEY_A");
    EXPECT_TRUE(dialog.open);
    control_and("KEY_A");
    EXPECT_FALSE(dialog.open);

    control_and("KEY_A");
    // The extra frame lets the dialog take focus before the clicks, which focused_last_frame
    // confirms.
    frame();
    ASSERT_TRUE(dialog.focused_last_frame);
    ImGuiWindow* w = window("[KDMPT] Add Prefab Dialog");
    ASSERT_NE(w, nullptr);
    // Inside, below the list: it stays.
    click(w->Pos.x + w->Size.x - 10.0f, w->Pos.y + w->Size.y - 6.0f);
    frame();
    EXPECT_TRUE(dialog.open);
    // Outside, over the map: it closes.
    click(960.0f, 900.0f);
    frame();
    EXPECT_FALSE(dialog.open);

    // Focus taken by another window (the tree) closes it as well.
    control_and("KEY_A");
    frame();
    ASSERT_TRUE(dialog.open);
    // At (100, 500) the click falls on the tree, which takes the focus and so closes the dialog.
    click(100.0f, 500.0f);
    frame();
    EXPECT_FALSE(dialog.open);
}

TEST_F(EditorTest, DoubleClickingAnEntryAddsThatPrefabAtTheOriginAndClosesTheDialog) {
    KDMPT_UI_AddPrefabDialog& dialog = *editor->get_dialog();
    const size_t listed = editor->get_prefab_table().size();
    const int32_t next = KD_Map::get_next_prefab_id();
    control_and("KEY_A");
    frame();
    ImGuiWindow* list = nullptr;
    // The list is found as the child window whose parent is the dialog.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->ParentWindow && w->ParentWindow->Name == std::string("[KDMPT] Add Prefab Dialog")) list = w;
    ASSERT_NE(list, nullptr);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row = ImGui::GetFontSize() + style.ItemSpacing.y;
    // The list's top, plus its frame padding, plus one row, plus half a font height, is the centre
    // of the second entry. That is why asset_list[1] is the one added.
    const float entry_y = list->Pos.y + style.FramePadding.y + row + ImGui::GetFontSize() * 0.5f;  // the second
    const std::string out = quiet([&] { double_click(list->Pos.x + 30.0f, entry_y); });

    const kv_str id = dialog.asset_list[1];
    EXPECT_EQ(dialog.dialog_selection, 1);
    KD_MapPrefab* added = KD_Map::get_prefab(next);
    ASSERT_NE(added, nullptr);
    // Exactly one "Instantiate" line is printed, carrying the asset id, the prefab id and the
    // instance number.
    EXPECT_EQ(kd_count_of(out, "Instantiate "), 1u) << out;
    EXPECT_EQ(kd_count_of(out, "Instantiate " + id + " (" + std::to_string(next) + ") [" +
                                   std::to_string(added->instance_number) + "]\n"),
              1u)
        << out;
    EXPECT_EQ(added->asset_id, id);
    // The prefab is added at the origin with rotation 0 and is not set up. Its wall sprite still
    // has a texture.
    EXPECT_EQ(added->position, (kv_vec2{0, 0}));
    EXPECT_FLOAT_EQ(added->rotation, 0.0f);
    EXPECT_FALSE(added->is_set_up);
    EXPECT_NE(added->wall_sprite->texture.id, 0u);  // built with pictures
    EXPECT_EQ(editor->get_prefab_table().size(), listed + 1);
    // The new record is the table's last entry.
    EXPECT_EQ(editor->get_prefab_table().rbegin()->second->prefab, added);
    EXPECT_FALSE(dialog.open);
}

TEST_F(EditorTest, TheCameraFliesWithTheMovementKeysAndZoomsWithTheWheelWithinItsLimits) {
    gm_Camera& camera = *editor->get_camera();
    // Up and right are held for 60 frames of 1/60 s, which is one second. The diagonal is scaled
    // by 0.7071068, so each axis moves 800 * 0.7071068, with up going towards negative y.
    input.move_up = input.move_right = true;
    for (int i = 0; i < 60; ++i) frame();
    EXPECT_NEAR(camera.position.x, 800.0f * 0.7071068f, 0.01f);
    EXPECT_NEAR(camera.position.y, -800.0f * 0.7071068f, 0.01f);
    input = {};

    // A click on the map takes the focus from the windows, as a map maker does before zooming.
    click(960.0f, 900.0f);
    struct Case {
        int up, down;
        float offset;
    };
    // Ten steps up give 1.0000001, not exactly 1, because of float rounding. Thirty steps up stop
    // at 2, and twenty steps down stop at -0.9, so these two values are the zoom limits.
    for (const Case c : {Case{10, 0, 1.0000001f}, Case{30, 0, 2.0f}, Case{0, 20, -0.9f}}) {
        camera.zoom_offset = {0, 0};
        for (int i = 0; i < c.up; ++i) wheel(MOUSE_WHEEL_UP);
        for (int i = 0; i < c.down; ++i) wheel(MOUSE_WHEEL_DOWN);
        EXPECT_FLOAT_EQ(camera.zoom_offset.x, c.offset) << c.up << " up, " << c.down << " down";
        EXPECT_FLOAT_EQ(camera.zoom_offset.y, c.offset);
    }

    // With the inspector focused the wheel scrolls nothing of the map.
    camera.zoom_offset = {0, 0};
    // x 1700 lies inside the inspector, which starts at 1620. Clicking there gives it the focus,
    // and with that focus the wheel leaves the zoom alone.
    click(1700.0f, 900.0f);
    ASSERT_TRUE(editor->get_inspector()->is_focused());
    wheel(MOUSE_WHEEL_UP);
    EXPECT_EQ(camera.zoom_offset, (kv_vec2{0, 0}));
}

TEST_F(EditorTest, ControlHeldKeepsTheCameraStill) {
    input.move_down = true;
    key("KEY_LEFT_CONTROL", true);
    // With Ctrl held, ten frames of move_down leave the camera at the origin.
    for (int i = 0; i < 10; ++i) frame();
    key("KEY_LEFT_CONTROL", false);
    EXPECT_EQ(editor->get_camera()->position, (kv_vec2{0, 0}));
}

TEST_F(EditorTest, ARebuiltMapDropsTheSelectionAndListsTheNewPrefabs) {
    select(prefab_titled("Bunker"));
    // tree_selection is set by hand to 3 so that the check for -1 after the rebuild means
    // something.
    editor->get_tree()->tree_selection = 3;
    const std::string out = quiet([&] {
        // The rebuild is printed inside quiet, and the frame() lets the editor notice it in the
        // same capture.
        map->generate_server_map(true);
        frame();
    });
    EXPECT_EQ(kd_count_of(out, "map editor: the map was built anew"), 1u) << out;
    EXPECT_FALSE(editor->get_inspector()->selection);
    EXPECT_EQ(editor->get_tree()->tree_selection, -1);
    EXPECT_FALSE(editor->get_gizmo()->sprite_visible);
    std::vector<KD_MapPrefab*> now;
    for (const auto& [id, prefab] : KD_Map::get_prefab_table()) now.push_back(prefab);
    std::vector<KD_MapPrefab*> listed;
    for (const auto& [instance, record] : editor->get_prefab_table()) listed.push_back(record->prefab);
    // After the rebuild, the editor's list matches the map's prefab table in its order.
    EXPECT_EQ(listed, now);
}

TEST_F(EditorTest, AnInactiveEditorIsHiddenTakesNoKeysAndTakesTheCameraBackWhenActiveAgain) {
    editor->set_active(false);
    // While inactive, the editor is hidden and ignores Ctrl+A. Making it active again shows it and
    // makes its camera current once more.
    gm_Camera::set_current(editor->get_camera(), false);
    control_and("KEY_A");
    EXPECT_FALSE(editor->get_dialog()->open);
    EXPECT_FALSE(editor->visible);
    editor->set_active(true);
    EXPECT_TRUE(editor->visible);
    EXPECT_EQ(gm_Camera::get_current(), editor->get_camera());
}

// ---- placement warnings ----

TEST_F(EditorTest, ShippedPlacementsHaveNoWarnings) {
    // Every prefab placed in the shipped map must give an empty warning list.
    for (const auto& [id, prefab] : KD_Map::get_prefab_table())
        EXPECT_EQ(kdmpt_placement_warnings(*prefab, map->config.setup), std::vector<kv_str>{})
            << prefab->config.title << " #" << id;
}

TEST_F(EditorTest, ColliderOverASpawnAndAPositionOutsideTheMapAreWarnedAbout) {
    KD_MapPrefab* wall = prefab_titled("Concrete wall");
    ASSERT_NE(wall, nullptr);
    ASSERT_FALSE(wall->config.boxes.empty());
    const kv_PolyData& spawns = map->config.setup.player_spawns;
    ASSERT_GE(spawns.size(), 2u);
    // The map bounds come from the map setup, here (-2000, -1500) to (2000, 1500). The
    // outside-the-map warning quotes them.
    const std::optional<KDMPT_Rect> bounds = kdmpt_map_bounds(map->config.setup);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->min, (kv_vec2{-2000, -1500}));
    EXPECT_EQ(bounds->max, (kv_vec2{2000, 1500}));

    struct Case {
        const char* what;
        kv_vec2 position;
        float rotation;
        std::vector<std::string> parts;  // one per expected warning
    };
    const kv_vec2 box = wall->config.boxes[0].pos;
    const kv_vec2 rect = wall->config.boxes[0].rect;
    // Setting the position to spawn minus box.pos centres the box on spawn 2. Each further shift
    // along x moves that centre past the box's end by half the box length plus 20 or plus 70.
    // Every case expects exactly as many warnings as it has parts, each containing its part.
    const Case cases[] = {
        {"box centred on spawn 2", spawns[1] - box, 0.0f, {"player spawn 2 at"}},
        // A character's radius beyond the box's end still touches it; two radii away does not.
        {"spawn beside the box's end", spawns[1] - box - kv_vec2{rect.x * 0.5f + 20.0f, 0}, 0.0f, {"player spawn 2"}},
        {"spawn clear of the box", spawns[1] - box - kv_vec2{rect.x * 0.5f + 70.0f, 0}, 0.0f, {}},
        {"outside the map", {2600, 0}, 0.0f, {"its position (2600, 0) is outside the map, which spans (-2000, -1500) to (2000, 1500)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wall->position = c.position;
        wall->rotation = c.rotation;
        const std::vector<kv_str> warnings = kdmpt_placement_warnings(*wall, map->config.setup);
        ASSERT_EQ(warnings.size(), c.parts.size()) << (warnings.empty() ? "" : warnings[0]);
        for (size_t i = 0; i < c.parts.size(); ++i) EXPECT_NE(warnings[i].find(c.parts[i]), kv_str::npos) << warnings[i];
    }

    // A turned prefab: its box turns with it (a quarter turn lays a long wall across the spawn).
    wall->rotation = 90.0f;
    // At 90 degrees the box offset (x, y) turns into (-y, x), so that is what gets subtracted. The
    // long axis then runs along y, and the spawn lies 10 inside the box's end. At rotation 0 the
    // same position sets the spawn almost half a length off the box, so nothing touches.
    wall->position = spawns[1] + kv_vec2{0, rect.x * 0.5f - 10.0f} - kv_vec2{-box.y, box.x};
    EXPECT_TRUE(kdmpt_touches_colliders(*wall, spawns[1]));
    wall->rotation = 0.0f;
    EXPECT_FALSE(kdmpt_touches_colliders(*wall, spawns[1]));
}

TEST_F(EditorTest, TheInspectorShowsTheWarningsOfTheSelectedPrefab) {
    KD_MapPrefab* wall = prefab_titled("Concrete wall");
    select(wall);
    // The inspector works out the warnings of the selected prefab again in each frame. Moving to
    // (0, 900) brings the wall back inside the map, so the warning goes.
    EXPECT_TRUE(editor->get_inspector()->warnings.empty());
    wall->position = {2600, 0};
    frame();
    ASSERT_EQ(editor->get_inspector()->warnings.size(), 1u);
    EXPECT_NE(editor->get_inspector()->warnings[0].find("outside the map"), kv_str::npos);
    wall->position = {0, 900};
    frame();
    EXPECT_TRUE(editor->get_inspector()->warnings.empty());
}

// ---- saving ----

TEST_F(EditorTest, ControlSWritesTheSceneAsANewMapDocumentBesideTheShippedOne) {
    // The shipped file is read first so the test can show that saving never rewrites it.
    const std::string shipped = kd_read_file("cfg/m_unnamed04.xcf");
    const kv_XCFG_Ref source = kv_vfs_get_cfg_asset(MAP);
    const KD_MapConfig before = KD_MapConfig::from_xcfg(*source);
    KD_MapPrefab* warehouse = prefab_titled("Warehouse");
    ASSERT_NE(warehouse, nullptr);
    warehouse->position = {250, -40};
    warehouse->rotation = 90;
    quiet([&] { editor->instantiate("p_rock"); });
    KD_Map::get_prefab(KD_Map::get_next_prefab_id() - 1)->position = {100.25f, 0.5f};

    const std::string out = quiet([&] { control_and("KEY_S"); });
    const std::string path = kv_OSI::get_instance()->get_user_data_path("maps") + "/m_unnamed04_edit1.xcf";
    EXPECT_EQ(kd_count_of(out, "map editor: Saved as m_unnamed04_edit1 in \"" + path + "\""), 1u) << out;
    // The save is printed with its path, and the status shown in the editor starts with the new
    // name.
    EXPECT_EQ(editor->get_save_status().rfind("Saved as m_unnamed04_edit1", 0), 0u) << editor->get_save_status();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The saved file is private to the user: mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kd_read_file("cfg/m_unnamed04.xcf"), shipped);

    ASSERT_TRUE(kv_vfs_has_cfg_asset("m_unnamed04_edit1"));
    const kv_XCFG_Ref saved = kv_vfs_get_cfg_asset("m_unnamed04_edit1");
    // mapSetup is copied unchanged. Only the prefab list reflects the edits.
    EXPECT_TRUE(saved->jdoc()["mapSetup"] == source->jdoc()["mapSetup"]);
    const KD_MapConfig after = KD_MapConfig::from_xcfg(*saved);
    ASSERT_EQ(after.prefabs.size(), before.prefabs.size() + 1);
    for (size_t i = 0; i < before.prefabs.size(); ++i) {
        SCOPED_TRACE(i);
        // A placed prefab's prefab_id equals its index in mapPrefabs, so i picks out the moved
        // warehouse. The added rock is appended last and keeps its fractional position.
        const bool moved = static_cast<int32_t>(i) == warehouse->prefab_id;
        EXPECT_EQ(after.prefabs[i].asset_id, before.prefabs[i].asset_id);
        EXPECT_EQ(after.prefabs[i].pos, (moved ? kv_vec2{250, -40} : before.prefabs[i].pos));
        EXPECT_FLOAT_EQ(after.prefabs[i].rotation, moved ? 90.0f : before.prefabs[i].rotation);
    }
    EXPECT_EQ(after.prefabs.back().asset_id, "p_rock");
    EXPECT_EQ(after.prefabs.back().pos, (kv_vec2{100.25f, 0.5f}));

    // A second save never replaces the first.
    const std::string first = kd_read_file(path);
    // The second save takes the next free name, _edit2, and leaves _edit1 byte for byte as it was.
    quiet([&] { control_and("KEY_S"); });
    EXPECT_TRUE(kv_vfs_has_cfg_asset("m_unnamed04_edit2"));
    EXPECT_EQ(kd_read_file(path), first);
}

namespace {

// Another save, of another editor, that writes `contested` between this one's choice of a name
// and its own write.
class RacingSaveOSI : public kv_OSI_Linux {
public:
    // Both write paths pass through _land_first. The first write aimed at the contested path finds
    // "theirs" already there, as if another editor had saved it in between.
    explicit RacingSaveOSI(std::string p_contested) : _contested(std::move(p_contested)) {}
    bool write_private_file(const kv_str& bytes, const kv_str& path) override {
        _land_first(path);
        return kv_OSI_Linux::write_private_file(bytes, path);
    }
    NewFile write_new_private_file(const kv_str& bytes, const kv_str& path) override {
        _land_first(path);
        return kv_OSI_Linux::write_new_private_file(bytes, path);
    }

private:
    void _land_first(const kv_str& path) {
        // _landed limits the foreign write to one, so later writes to the same path are not raced
        // again.
        if (path != _contested || _landed) return;
        std::ofstream(path) << "theirs";
        _landed = true;
    }
    std::string _contested;
    bool _landed = false;
};

}  // namespace

TEST_F(EditorTest, SavesAtOnceTakeANameEachAndNeverWriteOverAnother) {
    const std::string folder = kv_OSI::get_instance()->get_user_data_path("maps");
    // The folder must not exist yet, so the file that the race writes is the only one in it before
    // the saves.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    kv_OSI* real = kv_OSI::get_instance();
    RacingSaveOSI racing(folder + "/m_unnamed04_edit1.xcf");
    kv_OSI::set_instance(&racing);
    // Neither save enters its map into the table before the other writes.
    KDMPT_SavedMap first, second;
    quiet([&] {
        first = kdmpt_write_new_map(MAP, folder, "mine");
        second = kdmpt_write_new_map(MAP, folder, "mine too");
    });
    // The real instance comes back right after the writes, before any assertion could end the test
    // early.
    kv_OSI::set_instance(real);

    EXPECT_EQ(kd_read_file(folder + "/m_unnamed04_edit1.xcf"), "theirs");
    EXPECT_TRUE(first.saved) << first.message;
    // The first save loses _edit1 to the race and moves on to _edit2, and the second save then
    // takes _edit3. The contested file keeps "theirs".
    EXPECT_EQ(first.asset_id, "m_unnamed04_edit2");
    EXPECT_EQ(kd_read_file(first.path), "mine");
    EXPECT_TRUE(second.saved) << second.message;
    EXPECT_EQ(second.asset_id, "m_unnamed04_edit3");
    EXPECT_EQ(kd_read_file(second.path), "mine too");
    std::vector<std::string> names;
    // Exactly three files remain, so nothing is left behind by either save.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"m_unnamed04_edit1.xcf", "m_unnamed04_edit2.xcf",
                                               "m_unnamed04_edit3.xcf"}))
        << "no temporary file is left";
}

TEST_F(EditorTest, ASaveThatCannotBeWrittenIsReportedAndShown) {
    // A plain file where the map folder belongs.
    std::ofstream(kv_OSI::get_instance()->get_user_data_path("maps")) << "not a folder";
    const std::string out = quiet([&] { control_and("KEY_S"); });
    EXPECT_EQ(editor->get_save_status().rfind("The map was not saved: ", 0), 0u) << editor->get_save_status();
    EXPECT_EQ(kd_count_of(out, "map editor: The map was not saved: "), 1u) << out;
    EXPECT_FALSE(kv_vfs_has_cfg_asset("m_unnamed04_edit1"));
}

TEST_F(EditorTest, SavedMapsJoinTheTableAtStartUpWithoutReplacingShippedOnes) {
    const std::string folder = kv_OSI::get_instance()->get_user_data_path("maps");
    mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/m_mine.xcf") << R"({"mapSetup": {"title": "Mine"}})";
    std::ofstream(folder + "/m_unnamed04.xcf") << R"({"mapSetup": {"title": "Impostor"}})";
    // Maps in the user's maps folder are added at start-up. A new name, m_mine, joins the table,
    // while a copy that uses a shipped name leaves the shipped map, titled "Unnamed 04", in place.
    quiet([] { KD_Map::add_user_maps(); });
    ASSERT_TRUE(kv_vfs_has_cfg_asset("m_mine"));
    EXPECT_EQ(KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset("m_mine")).setup.title, "Mine");
    EXPECT_EQ(KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset(MAP)).setup.title, "Unnamed 04");
}
