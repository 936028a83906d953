// Saving an edited scene: the source map document with its "mapPrefabs" written anew from the
// scene's top-level prefabs, stored under a new asset id in the user data directory's map folder
// (written whole under a name no other save holds), where both execution heads find it at start-up.
#pragma once

#include <cstdint>
#include <map>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"

class KD_MapPrefab;

// Everything of the source document but "mapPrefabs", which lists the given top-level prefabs in
// prefab-id order ("assetID", "rotation", "pos"), as indented JSON text.
kv_str kdmpt_map_document_text(const kv_JsonValue& p_source_root, const std::map<int32_t, KD_MapPrefab*>& p_prefabs);

struct KDMPT_SavedMap {
    bool saved = false;
    kv_str asset_id;
    kv_str path;
    kv_str message;  // one sentence for the map maker, success or failure
};

// Writes `p_text` into the folder as "<source id>_edit<N>.xcf" with the smallest N from 1 that
// neither the configuration table nor the folder has. A name is taken by writing its file, never
// over another: of two saves at the same moment, one takes the next number. Not saved when every
// N below 1000 is taken or the folder refuses the file.
KDMPT_SavedMap kdmpt_write_new_map(const kv_str& p_source_id, const kv_str& p_folder, const kv_str& p_text);

// Writes the current map's scene as a new map document and enters it into the configuration table.
KDMPT_SavedMap kdmpt_save_map(const kv_str& p_source_id);
