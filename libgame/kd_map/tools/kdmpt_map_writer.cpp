#include "libgame/kd_map/tools/kdmpt_map_writer.h"

#include <cmath>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/kd_map_prefab.h"

namespace {

constexpr int32_t MAX_EDIT_NUMBER = 999;

// Placements are edited to three decimals: the document keeps them so, not as the float's long
// binary expansion.
double rounded(float value) { return std::round(static_cast<double>(value) * 1000.0) / 1000.0; }

rapidjson::Value vec2_value(kv_vec2 v, rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value out(rapidjson::kArrayType);
    out.PushBack(rounded(v.x), allocator).PushBack(rounded(v.y), allocator);
    return out;
}

}  // namespace

kv_str kdmpt_map_document_text(const kv_JsonValue& p_source_root,
                               const std::map<int32_t, KD_MapPrefab*>& p_prefabs) {
    kv_JsonDocument document;
    auto& allocator = document.GetAllocator();
    document.SetObject();
    if (p_source_root.IsObject()) {
        for (const auto& member : p_source_root.GetObject()) {
            if (member.name == "mapPrefabs") continue;
            document.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator),
                               allocator);
        }
    }
    rapidjson::Value entries(rapidjson::kArrayType);
    for (const auto& [id, prefab] : p_prefabs) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("assetID", rapidjson::Value(prefab->asset_id.c_str(), allocator), allocator);
        entry.AddMember("rotation", rounded(prefab->rotation), allocator);
        entry.AddMember("pos", vec2_value(prefab->position, allocator), allocator);
        entries.PushBack(entry, allocator);
    }
    document.AddMember("mapPrefabs", entries, allocator);
    return kv_json_write_pretty(document) + "\n";
}

kv_str kdmpt_new_map_id(const kv_str& p_source_id, const kv_str& p_folder) {
    kv_OSI* osi = kv_OSI::get_instance();
    KV_FAIL_COND_NULL_V(osi, kv_str());
    for (int32_t n = 1; n <= MAX_EDIT_NUMBER; ++n) {
        const kv_str id = p_source_id + "_edit" + std::to_string(n);
        if (!kv_vfs_has_cfg_asset(id) && !osi->file_exists(osi->path_join(p_folder, id + ".xcf"))) return id;
    }
    return {};
}

KDMPT_SavedMap kdmpt_save_map(const kv_str& p_source_id) {
    KDMPT_SavedMap out;
    kv_OSI* osi = kv_OSI::get_instance();
    const KD_Map* map = KD_Map::get_instance();
    const kv_XCFG_Ref source = kv_vfs_get_cfg_asset(p_source_id);
    if (!osi || !map || !source) {
        out.message = "The map was not saved: there is no map loaded to save.";
        return out;
    }
    const kv_str folder = osi->get_user_data_path(KD_Map::USER_MAP_FOLDER);
    if (folder.empty() || (!osi->dir_exists(folder) && !osi->mkdir(folder))) {
        out.message = "The map was not saved: the folder \"" + folder + "\" could not be made.";
        return out;
    }
    out.asset_id = kdmpt_new_map_id(p_source_id, folder);
    if (out.asset_id.empty()) {
        out.message = "The map was not saved: every name from " + p_source_id + "_edit1 to " + p_source_id + "_edit" +
                      std::to_string(MAX_EDIT_NUMBER) + " is taken in \"" + folder + "\".";
        return out;
    }
    out.path = osi->path_join(folder, out.asset_id + ".xcf");
    if (!osi->write_private_file(kdmpt_map_document_text(source->jdoc(), KD_Map::get_prefab_table()), out.path)) {
        out.message = "The map was not saved: \"" + out.path + "\" could not be written.";
        return out;
    }
    kv_vfs_add_cfg_assets(folder);
    out.saved = true;
    out.message = "Saved as " + out.asset_id + " in \"" + out.path + "\". A server plays it when its launch "
                  "configuration names it as \"map_VFS\".";
    return out;
}
