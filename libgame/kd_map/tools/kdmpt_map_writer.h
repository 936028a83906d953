// Saving an edited scene: the source map document with its "mapPrefabs" written anew from the
// scene's top-level prefabs, stored under a new asset id in the user data directory's map folder
// (write-and-rename), where both execution heads find it at start-up.
#pragma once

#include <cstdint>
#include <map>

#include "kavel/kv_types.h"
#include "kavel/kv_xcfg.h"

class KD_MapPrefab;

// Everything of the source document but "mapPrefabs", which lists the given top-level prefabs in
// prefab-id order ("assetID", "rotation", "pos"), as indented JSON text.
kv_str kdmpt_map_document_text(const kv_JsonValue& p_source_root, const std::map<int32_t, KD_MapPrefab*>& p_prefabs);

// "<source id>_edit<N>" with the smallest N from 1 that neither the configuration table nor a
// file in the folder already has; empty when none is free below 1000.
kv_str kdmpt_new_map_id(const kv_str& p_source_id, const kv_str& p_folder);

struct KDMPT_SavedMap {
    bool saved = false;
    kv_str asset_id;
    kv_str path;
    kv_str message;  // one sentence for the map maker, success or failure
};

// Writes the current map's scene as a new map document and enters it into the configuration table.
KDMPT_SavedMap kdmpt_save_map(const kv_str& p_source_id);
