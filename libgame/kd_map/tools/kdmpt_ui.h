// The editor's three windows: the prefab tree at the window's left edge, the inspector of the
// selected prefab at its right edge and the add-prefab dialog in its centre.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavel/gm_ui.h"
#include "libgame/kd_map/tools/kdmpt_prefab.h"

class KDMPT_Editor;

class KDMPT_UI_PrefabTree : public UI_SubWindow {
public:
    // Tree-node flags: open by default and spanning the full width; a leaf pushes no tree level.
    static constexpr int32_t NODE_FLAGS = 0x1020;
    static constexpr int32_t LEAF_FLAGS = 0x1128;
    static constexpr int32_t SELECTED_FLAG = 1;

    explicit KDMPT_UI_PrefabTree(KDMPT_Editor& p_editor);
    void on_window_resized() override;
    void content() override;

    // Nodes are numbered in drawing order every frame, from 1; -1 selects none.
    int32_t tree_selection = -1;

    // "-" per level, "> " for a prefab the map placed or ">* " for one the editor added, then
    // "title (#prefab id)".
    static kv_str node_label(const KDMPT_Prefab& p_prefab, int32_t p_depth);

private:
    void _draw_node(const std::shared_ptr<KDMPT_Prefab>& p_prefab);

    KDMPT_Editor& _editor;
    int32_t _node_counter = 0;
    int32_t _depth = 0;
};

class KDMPT_UI_Inspector : public UI_SubWindow {
public:
    enum Layer : size_t { SHADOW, FLOOR, WALL, SHADOW2, ROOF, LAYER_COUNT };
    static constexpr std::array<const char*, LAYER_COUNT> LAYER_LABELS = {
        "Display shadow texture", "Display floor texture", "Display wall texture", "Display shadow2 texture",
        "Display roof texture"};

    explicit KDMPT_UI_Inspector(KDMPT_Editor& p_editor);
    void on_window_resized() override;
    void content() override;

    // Written into the selected prefab's sprites every frame, whichever prefab that is.
    void apply_layer_switches() const;

    std::shared_ptr<KDMPT_Prefab> selection;
    std::array<bool, LAYER_COUNT> layer_switches{true, true, true, true, true};
    // What the last frame warned about the selected prefab's placement.
    std::vector<kv_str> warnings;

private:
    KDMPT_Editor& _editor;
};

class KDMPT_UI_AddPrefabDialog : public UI_SubWindow {
public:
    explicit KDMPT_UI_AddPrefabDialog(KDMPT_Editor& p_editor);
    void on_window_resized() override;
    void content() override;
    // Focused, or an item of its list is being used.
    bool is_focused() const override { return focused || list_active; }

    // Every document id that begins with "mp_" or "p_", in the table's order, taken at construction.
    static std::vector<kv_str> list_prefab_assets();

    std::vector<kv_str> asset_list;
    int32_t dialog_selection = 0;
    bool list_active = false;
    bool focused_last_frame = false;

private:
    // Closes when it lost the focus, or on a click outside it while nothing in it is in use.
    void _apply_close_rules();

    KDMPT_Editor& _editor;
};
