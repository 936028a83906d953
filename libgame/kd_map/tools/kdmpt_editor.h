// The map prefab editor: it regenerates a map with graphics in the client's KD_Map, flies its own
// camera over it (movement keys, wheel zoom), marks the selected prefab with a gizmo and owns the
// prefab tree, the inspector and the add-prefab dialog. Ctrl+A opens the dialog and Ctrl+S saves
// the scene as a new map in the user data directory.
#pragma once

#include <cstdint>
#include <memory>

#include "kavel/gm_object.h"
#include "kavel/gm_sprite.h"
#include "libgame/kd_map/tools/kdmpt_prefab.h"

class gm_Camera;
class KDMPT_UI_PrefabTree;
class KDMPT_UI_Inspector;
class KDMPT_UI_AddPrefabDialog;
struct InputRecord;

// Marks the selected prefab, over everything else of the world.
class KDMPT_GizmoRender : public _gm_Sprite_C {
public:
    static constexpr const char* TEXTURE = "assets/transform_gizmo.png";

    KDMPT_GizmoRender();
    void _update() override { _draw_textured(); }
};

class KDMPT_Editor : public gm_Object {
public:
    static constexpr float CAMERA_SPEED = 800.0f;  // world units a second
    static constexpr float ZOOM_STEP = 0.1f;       // per wheel notch
    static constexpr float ZOOM_OFFSET_MIN = -0.9f;
    static constexpr float ZOOM_OFFSET_MAX = 2.0f;

    KDMPT_Editor();
    // Keys and flight; see the source for the order of the steps.
    void _process(float dt) override;
    ~KDMPT_Editor() override;

    // Regenerates the map of this document in the client's map, once per editor.
    void load_map(const kv_str& p_assetID);
    void reload_prefab_table();
    // The inspector edits this prefab and the gizmo moves to where it stands now.
    void select_prefab(const std::shared_ptr<KDMPT_Prefab>& p_prefab);
    // A new top-level prefab of this document at the origin; the dialog closes.
    void instantiate(const kv_str& p_assetID);
    // Writes the scene as a new map document; the outcome is shown in the inspector and printed.
    void save_map();

    // The movement flags that the camera flies by: the client's input record.
    void set_input_record(const InputRecord* p_input) { _input = p_input; }
    // The editor belongs to the menu: inactive it is hidden and takes no keys; active again it
    // takes the camera back.
    void set_active(bool p_active);

    // One line for the client's state print: map, prefab count, selection, gizmo, camera, dialog.
    kv_str state_text() const;

    const kv_str& get_current_map() const { return _currentMap; }
    const KDMPT_PrefabTable& get_prefab_table() const { return _prefab_table; }
    const kv_str& get_save_status() const { return _save_status; }
    gm_Camera* get_camera() const { return _camera; }
    KDMPT_GizmoRender* get_gizmo() const { return _gizmo; }
    KDMPT_UI_PrefabTree* get_tree() const { return _tree; }
    KDMPT_UI_Inspector* get_inspector() const { return _inspector; }
    KDMPT_UI_AddPrefabDialog* get_dialog() const { return _dialog; }

private:
    // A rebuilt map freed the prefabs the table points at: the table is made again and the
    // selection dropped.
    void _follow_map_generation();
    void _clear_selection();

    kv_str _currentMap;
    KDMPT_PrefabTable _prefab_table;
    uint32_t _map_generation = 0;
    kv_str _save_status;
    const InputRecord* _input = nullptr;
    // Children, freed with the editor.
    gm_Camera* _camera = nullptr;
    KDMPT_GizmoRender* _gizmo = nullptr;
    KDMPT_UI_PrefabTree* _tree = nullptr;
    KDMPT_UI_Inspector* _inspector = nullptr;
    KDMPT_UI_AddPrefabDialog* _dialog = nullptr;
};
