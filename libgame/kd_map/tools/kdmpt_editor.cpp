/*
 * Drives the map editor each frame: it follows rebuilds of the client's map, turns Ctrl+A and
 * Ctrl+S into the dialog toggle and the save, flies its own camera and clamps the wheel zoom.
 * load_map must run first. It generates the map, fills the prefab table keyed by instance number
 * and makes the editor's camera current. Until then _currentMap is empty, so the generation check
 * and the camera reclaim in set_active do nothing. The table holds raw pointers into the map, so
 * every path that changes the map (load, instantiate, a new generation) remakes it with
 * reload_prefab_table, and the windows read it through the getters.
 */
#include "libgame/kd_map/tools/kdmpt_editor.h"

#include <algorithm>
#include <cstdio>

#include "kavel/gm_camera.h"
#include "kavel/kv_input.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/tools/kdmpt.h"
#include "libgame/kd_map/tools/kdmpt_map_writer.h"
#include "libgame/kd_map/tools/kdmpt_ui.h"
#include "libgame/net/kelnet_records.h"

KDMPT_GizmoRender::KDMPT_GizmoRender() {
    name = "KDMPT_GizmoRender";
    set_texture_path(TEXTURE, 0);
    draw_index = 16;
    // Nothing is marked until a prefab is selected.
    sprite_visible = false;
}

// Each window is built with a reference to this editor, through which it reads the table and calls
// select_prefab, instantiate and the save status.
KDMPT_Editor::KDMPT_Editor() {
    name = "KDMPT_Editor";
    _camera = new gm_Camera();
    _gizmo = new KDMPT_GizmoRender();
    _tree = new KDMPT_UI_PrefabTree(*this);
    _inspector = new KDMPT_UI_Inspector(*this);
    _dialog = new KDMPT_UI_AddPrefabDialog(*this);
    for (gm_Object* child : {static_cast<gm_Object*>(_camera), static_cast<gm_Object*>(_gizmo),
                             static_cast<gm_Object*>(_tree), static_cast<gm_Object*>(_inspector),
                             static_cast<gm_Object*>(_dialog)})
        add_child(child);
}

KDMPT_Editor::~KDMPT_Editor() { _kdmpt_forget_editor(this); }

void KDMPT_Editor::_process(float dt) {
    // A hidden editor does nothing at all, not even follow map rebuilds, so a rebuild made while
    // it was hidden is caught on its first visible frame.
    if (!visible) return;
    // Runs before any key handling, so the rest of this frame never works with records that point
    // at prefabs of a freed generation.
    _follow_map_generation();

    // With Control held the letters are shortcuts, so that Ctrl+S does not also fly the camera.
    const bool control = kv_input_key_down("KEY_LEFT_CONTROL") || kv_input_key_down("KEY_RIGHT_CONTROL");
    if (control && kv_input_key_pressed("KEY_A")) _dialog->open = !_dialog->open;
    if (control && kv_input_key_pressed("KEY_S")) save_map();

    // The camera flies only when it is the current one, an input record has been set and Control
    // is up. The direction is the difference of opposite flags, normalised so a diagonal is no
    // faster: right and down give (1,1), length about 1.414, so each axis moves about 566·dt
    // instead of 800·dt.
    if (gm_Camera::get_current() == _camera && _input && !control) {
        kv_vec2 d{static_cast<float>(_input->move_right) - static_cast<float>(_input->move_left),
                  static_cast<float>(_input->move_down) - static_cast<float>(_input->move_up)};
        const float length = kv_length(d);
        if (length > 0.0f) d = d * (1.0f / length);
        _camera->position = _camera->position + d * (CAMERA_SPEED * dt);
    }

    // The wheel is left to the windows while the tree or inspector has focus, or while the dialog
    // is both hovered and focused, so scrolling their lists does not zoom the map.
    if (_tree->is_focused() || _inspector->is_focused() || (_dialog->is_hovered() && _dialog->is_focused())) return;
    kv_vec2& offset = _camera->zoom_offset;
    if (kv_input_mouse_button_pressed(MOUSE_WHEEL_UP))
        offset = offset + kv_vec2{ZOOM_STEP, ZOOM_STEP};
    else if (kv_input_mouse_button_pressed(MOUSE_WHEEL_DOWN))
        offset = offset - kv_vec2{ZOOM_STEP, ZOOM_STEP};
    // From an offset of 0, nine wheel-down notches reach the −0.9 floor and twenty wheel-up
    // notches the 2.0 ceiling; the clamp cancels any notch beyond them.
    offset = {std::clamp(offset.x, ZOOM_OFFSET_MIN, ZOOM_OFFSET_MAX), std::clamp(offset.y, ZOOM_OFFSET_MIN, ZOOM_OFFSET_MAX)};
}

// Refuses a second map and any id the configuration table lacks. _currentMap is assigned only
// after the map is generated and the table filled, so an early return leaves the editor unloaded
// and a later call can still load.
void KDMPT_Editor::load_map(const kv_str& p_assetID) {
    KV_FAIL_COND_TRUE(!_currentMap.empty());
    KV_FAIL_COND_TRUE(!kv_vfs_has_cfg_asset(p_assetID));
    KD_Map* map = KD_Map::get_instance();
    KV_FAIL_COND_NULL(map);
    map->set_config(KD_MapConfig::from_xcfg(*kv_vfs_get_cfg_asset(p_assetID)));
    map->generate_server_map(true);
    reload_prefab_table();
    _currentMap = p_assetID;
    gm_Camera::set_current(_camera, true);
}

// Records the map's generation, which _follow_map_generation compares against, then rebuilds the
// table from the current prefab id list. An id whose prefab cannot be found, and a null
// sub-prefab, is reported and skipped. Each sub-prefab record gets empty children of its own.
void KDMPT_Editor::reload_prefab_table() {
    _prefab_table.clear();
    if (const KD_Map* map = KD_Map::get_instance()) _map_generation = map->get_generation();
    for (const int32_t instance : KD_Map::get_prefab_id_list()) {
        KD_MapPrefab* prefab = KD_Map::find_prefab_by_instance(instance);
        if (!prefab) {
            KV_ERROR_AT();
            continue;
        }
        auto record = std::make_shared<KDMPT_Prefab>();
        record->prefab = prefab;
        for (KD_MapPrefab* sub : prefab->sub_prefabs) {
            if (!sub) {
                KV_ERROR_AT();
                continue;
            }
            record->children.push_back(std::make_shared<KDMPT_Prefab>(KDMPT_Prefab{sub, {}}));
        }
        _prefab_table[instance] = std::move(record);
    }
}

// p_prefab and its prefab must be non-null. The gizmo takes the prefab's position at selection
// time; dragging the prefab afterwards does not move it from here.
void KDMPT_Editor::select_prefab(const std::shared_ptr<KDMPT_Prefab>& p_prefab) {
    _inspector->selection = p_prefab;
    _gizmo->position = p_prefab->prefab->get_global_position();
    _gizmo->sprite_visible = true;
}

// -1 matches no tree node, because nodes are numbered from 1.
void KDMPT_Editor::_clear_selection() {
    _inspector->selection.reset();
    _tree->tree_selection = -1;
    _gizmo->sprite_visible = false;
}

// Does nothing before a map is loaded or while the generation still matches. The selection is
// cleared before the reload, so the inspector never keeps a record from the old table.
void KDMPT_Editor::_follow_map_generation() {
    const KD_Map* map = KD_Map::get_instance();
    if (_currentMap.empty() || !map || map->get_generation() == _map_generation) return;
    kv_print("map editor: the map was built anew from its document; changes not saved with Ctrl+S are gone\n");
    _clear_selection();
    reload_prefab_table();
}

// Nothing changes if create_prefab returns null. The new prefab is set up from its document and
// given visuals, and only the table reload makes it appear in the tree.
void KDMPT_Editor::instantiate(const kv_str& p_assetID) {
    KV_FAIL_COND_TRUE(!kv_vfs_has_cfg_asset(p_assetID));
    KD_MapPrefab* prefab = KD_Map::create_prefab(-1);
    if (!prefab) return;
    std::printf("Instantiate %s (%d) [%d]\n", p_assetID.c_str(), prefab->prefab_id, prefab->instance_number);
    std::fflush(stdout);
    prefab->asset_id = p_assetID;
    prefab->finish_setup(prefab, KD_PrefabConfig::from_xcfg(*kv_vfs_get_cfg_asset(p_assetID)), false);
    prefab->build_visuals();
    reload_prefab_table();
    _dialog->open = false;
}

// _save_status keeps the last message, which the inspector shows under its hints; a failed save is
// reported the same way.
void KDMPT_Editor::save_map() {
    const KDMPT_SavedMap saved = kdmpt_save_map(_currentMap);
    _save_status = saved.message;
    kv_print("map editor: %s\n", saved.message.c_str());
}

// The camera is made current again only once a map is loaded, matching load_map, which makes it
// current itself.
void KDMPT_Editor::set_active(bool p_active) {
    visible = p_active;
    if (p_active && !_currentMap.empty()) gm_Camera::set_current(_camera, true);
}

// std::to_string prints six decimals, so a camera at (12.5, -3) reads 12.500000,-3.000000.
kv_str KDMPT_Editor::state_text() const {
    const auto point = [](kv_vec2 p) { return std::to_string(p.x) + "," + std::to_string(p.y); };
    kv_str text = "editor: map " + _currentMap + ", prefabs " + std::to_string(_prefab_table.size()) + ", selected ";
    if (const std::shared_ptr<KDMPT_Prefab>& s = _inspector->selection)
        text += "\"" + s->prefab->config.title + "\" #" + std::to_string(s->prefab->prefab_id) + " at " +
                point(s->prefab->get_global_position()) + " rotation " + std::to_string(s->prefab->rotation);
    else
        text += "none";
    text += ", gizmo " + (_gizmo->sprite_visible ? point(_gizmo->position) : kv_str("hidden")) + ", camera " +
            point(_camera->position) + " zoom offset " + std::to_string(_camera->zoom_offset.x) + ", dialog " +
            (_dialog->open ? "open" : "closed");
    return text;
}
