/*
 * Draws the editor's three immediate-mode windows each frame through content(). The tree walks the
 * editor's prefab table and reports clicks with select_prefab. The inspector edits the selected
 * KD_MapPrefab in place and recomputes its placement warnings. The dialog lists prefab document
 * ids and calls instantiate on a double click. State is shared through the editor and public
 * fields: tree_selection, the inspector's selection and the dialog's open flag, which the editor
 * also toggles with Ctrl+A. Each window places itself in on_window_resized, which its constructor
 * calls once.
 */
#include "libgame/kd_map/tools/kdmpt_ui.h"

#include "kavel/kv_imgui.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/tools/kdmpt_checks.h"
#include "libgame/kd_map/tools/kdmpt_editor.h"

namespace {

constexpr int32_t CHILD_WINDOWS = 1;  // the library's focus and hover flag: this window or its children
constexpr const char* DRAG_FORMAT = "%.3f";
const kgl_Color WARNING_COLOUR{1.0f, 0.78f, 0.25f, 1.0f};
const kgl_Color HINT_COLOUR{0.7f, 0.7f, 0.7f, 1.0f};

// Every window of the editor keeps the default flags (no saved settings).
void set_window(UI_SubWindow& w, const char* title, kv_vec2 size, kv_vec2 pivot, bool closable,
                int32_t position_condition) {
    w.title = title;
    w.size = size;
    w.pivot = pivot;
    w.closable = closable;
    // Size is applied once, so a user resize sticks. The position condition is the caller's: the
    // tree and inspector pin theirs always, the dialog only on first show.
    w.size_condition = UI_SubWindow::COND_ONCE;
    w.position_condition = position_condition;
}

// The colour is popped right after, so it affects only this wrapped text.
void coloured_text(kgl_Color colour, const kv_str& text) {
    kv_imgui_push_color(KV_UI_COL_TEXT, colour);
    kv_imgui_text_wrapped(text);
    kv_imgui_pop_color(1);
}

}  // namespace

// ---- prefab tree ----

KDMPT_UI_PrefabTree::KDMPT_UI_PrefabTree(KDMPT_Editor& p_editor) : _editor(p_editor) {
    name = "KDMPT_UI_PrefabTree";
    set_window(*this, "[KDMPT] Prefabs", {300, 0}, {0, 0}, false, COND_ALWAYS);
    on_window_resized();
}

// Stays at the top-left, 300 wide, with its height following the game window.
void KDMPT_UI_PrefabTree::on_window_resized() {
    position = {0, 0};
    size.y = kv_wmgr_get_window_size().y;
    resize_once = true;
}

// A prefab at depth 1 with is_set_up false, title Crate and id 7 gives "->* Crate (#7)".
kv_str KDMPT_UI_PrefabTree::node_label(const KDMPT_Prefab& p_prefab, int32_t p_depth) {
    const KD_MapPrefab& prefab = *p_prefab.prefab;
    return kv_str(static_cast<size_t>(p_depth), '-') + (prefab.is_set_up ? "> " : ">* ") + prefab.config.title +
           " (#" + std::to_string(prefab.prefab_id) + ")";
}

// Counter and depth restart every frame, so a node's number is its place in this frame's drawing
// order; children of a closed node are not drawn and take no number.
void KDMPT_UI_PrefabTree::content() {
    _node_counter = 0;
    _depth = 0;
    for (const auto& [instance, record] : _editor.get_prefab_table()) _draw_node(record);
}

void KDMPT_UI_PrefabTree::_draw_node(const std::shared_ptr<KDMPT_Prefab>& p_prefab) {
    // The same number is the id pushed for this node, which keeps repeated labels apart, and the
    // value tree_selection is compared with.
    const int32_t n = ++_node_counter;
    kv_imgui_push_id(n);
    const bool has_children = !p_prefab->children.empty();
    const int32_t flags = (has_children ? NODE_FLAGS : LEAF_FLAGS) | (n == tree_selection ? SELECTED_FLAG : 0);
    const bool open = kv_imgui_tree_node(node_label(*p_prefab, _depth), flags);
    if (kv_imgui_item_clicked()) {
        tree_selection = n;
        _editor.select_prefab(p_prefab);
    }
    // The pop sits in this branch because an opened node with children is the only case that
    // pushed a level.
    if (has_children && open) {
        kv_imgui_separator();
        ++_depth;
        for (const std::shared_ptr<KDMPT_Prefab>& child : p_prefab->children) _draw_node(child);
        --_depth;
        kv_imgui_tree_pop();
        kv_imgui_separator();
    }
    kv_imgui_pop_id();
}

// ---- inspector ----

KDMPT_UI_Inspector::KDMPT_UI_Inspector(KDMPT_Editor& p_editor) : _editor(p_editor) {
    name = "KDMPT_UI_Inspector";
    set_window(*this, "[KDMPT] Prefab Inspector", {300, 0}, {1, 0}, false, COND_ALWAYS);
    on_window_resized();
}

// With the pivot (1, 0) set in the constructor, the position (window width, 0) is the window's
// top-right corner, so it sits flush with the right edge.
void KDMPT_UI_Inspector::on_window_resized() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    position = {window.x, 0};
    size.y = window.y;
    resize_once = true;
}

// The five sprites are listed in the Layer enum's order, so layer_switches[i] drives the sprite at
// index i; nothing happens without a selection.
void KDMPT_UI_Inspector::apply_layer_switches() const {
    if (!selection) return;
    KD_MapPrefab& prefab = *selection->prefab;
    gm_Sprite* const sprites[LAYER_COUNT] = {prefab.shadow_sprite, prefab.floor_sprite, prefab.wall_sprite,
                                             prefab.shadow_sprite2, prefab.roof_sprite};
    for (size_t i = 0; i < LAYER_COUNT; ++i) sprites[i]->visible = layer_switches[i];
}

void KDMPT_UI_Inspector::content() {
    // Cleared first, so with no selection the list stays empty for this frame.
    warnings.clear();
    if (selection) {
        KD_MapPrefab& prefab = *selection->prefab;
        // Dragged through a float copy and written back only when the drag reports a change.
        float position_values[2] = {prefab.position.x, prefab.position.y};
        if (kv_imgui_drag_float2("Position", position_values, 1.0f, DRAG_FORMAT))
            prefab.position = {position_values[0], position_values[1]};
        kv_imgui_drag_float("Rotation", &prefab.rotation, 1.0f, DRAG_FORMAT);
        if (prefab.is_set_up && kv_imgui_button("Reset to config")) {
            prefab.position = prefab.reference_position;
            prefab.rotation = prefab.reference_rotation;
        }
        for (size_t i = 0; i < LAYER_COUNT; ++i) kv_imgui_checkbox(LAYER_LABELS[i], &layer_switches[i]);
        apply_layer_switches();

        // Recomputed every frame from the live position, so warnings follow a drag at once;
        // without a map instance the list stays empty.
        if (const KD_Map* map = KD_Map::get_instance()) warnings = kdmpt_placement_warnings(prefab, map->config.setup);
        for (const kv_str& warning : warnings) coloured_text(WARNING_COLOUR, "Warning: " + warning);
        // A top_level pointing elsewhere marks a sub-prefab.
        if (prefab.top_level != &prefab)
            coloured_text(HINT_COLOUR, "A sub-prefab's place belongs to its prefab document: saving the map keeps "
                                       "only where top-level prefabs stand.");
    }
    kv_imgui_separator();
    coloured_text(HINT_COLOUR, "Ctrl+A: add a prefab\nCtrl+S: save as a new map");
    if (!_editor.get_save_status().empty()) kv_imgui_text_wrapped(_editor.get_save_status());
}

// ---- add-prefab dialog ----

KDMPT_UI_AddPrefabDialog::KDMPT_UI_AddPrefabDialog(KDMPT_Editor& p_editor)
    : asset_list(list_prefab_assets()), _editor(p_editor) {
    name = "KDMPT_UI_AddPrefabDialog";
    set_window(*this, "[KDMPT] Add Prefab Dialog", {400, 160}, {0.5f, 0.5f}, true, COND_ONCE);
    open = false;
    on_window_resized();
}

void KDMPT_UI_AddPrefabDialog::on_window_resized() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    // With the pivot (0.5, 0.5), the dialog's centre sits at the game window's centre.
    position = {window.x / 2, window.y / 2};
}

// Ids map_a, mp_crate and p_tree give mp_crate and p_tree.
std::vector<kv_str> KDMPT_UI_AddPrefabDialog::list_prefab_assets() {
    std::vector<kv_str> ids;
    for (const kv_str& id : kv_vfs_cfg_asset_ids())
        if (id.starts_with("mp_") || id.starts_with("p_")) ids.push_back(id);
    return ids;
}

void KDMPT_UI_AddPrefabDialog::content() {
    kv_str to_add;
    if (kv_imgui_begin_list_box("List Selection", {0, 0})) {
        for (size_t i = 0; i < asset_list.size(); ++i) {
            const int32_t index = static_cast<int32_t>(i);
            kv_imgui_push_id(index);
            bool hovered = false;
            if (kv_imgui_selectable(asset_list[i], 0, index == dialog_selection, &hovered)) dialog_selection = index;
            // A double click on the hovered row picks it for adding, whether or not a click
            // selected it this frame.
            if (hovered && kv_imgui_mouse_double_clicked(0)) to_add = asset_list[i];
            kv_imgui_pop_id();
        }
        // Read before the list box ends, while its items are still current; the close rules and
        // is_focused use it so a drag or click inside the list does not close the dialog.
        list_active = kv_imgui_any_item_active();
        kv_imgui_end_list_box();
    } else {
        list_active = false;
    }
    _apply_close_rules();
    // After the list is closed off: adding a prefab changes the map and closes this dialog.
    if (!to_add.empty()) _editor.instantiate(to_add);
}

// Focused last frame and not now closes the dialog at once. Focused now, with a click outside the
// window and its children and no list item active, also closes it. Both paths reset
// focused_last_frame, so a reopened dialog does not close on its first frame just because it was
// focused before.
void KDMPT_UI_AddPrefabDialog::_apply_close_rules() {
    const bool now_focused = kv_imgui_window_focused(CHILD_WINDOWS);
    if (focused_last_frame && !now_focused) {
        open = false;
        focused_last_frame = false;
        return;
    }
    focused_last_frame = now_focused;
    if (now_focused && kv_imgui_mouse_clicked(0) && !kv_imgui_window_hovered(CHILD_WINDOWS) && !list_active) {
        open = false;
        focused_last_frame = false;
    }
}
