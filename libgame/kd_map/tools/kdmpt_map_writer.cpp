/*
 * Builds and stores a saved map. kdmpt_save_map checks that an OS interface, a map and the source
 * document exist, and makes the user map folder if needed. It then renders the text with
 * kdmpt_map_document_text and hands it to kdmpt_write_new_map, which picks the file name. Only a
 * successful write enters the folder's documents into the configuration table, so a failed save
 * leaves the table as it was. Every outcome but a missing OS interface carries a sentence for the
 * map maker in message.
 */
#include "libgame/kd_map/tools/kdmpt_map_writer.h"

#include <cmath>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"
#include "libgame/kd_map/kd_map.h"
#include "libgame/kd_map/kd_map_prefab.h"

namespace {

// Highest N tried for the _edit<N> suffix; once 999 names are taken the save fails.
constexpr int32_t MAX_EDIT_NUMBER = 999;

// Placements are edited to three decimals: the document keeps them so, not as the float's long
// binary expansion.
double rounded(float value) { return std::round(static_cast<double>(value) * 1000.0) / 1000.0; }

// Two-element [x, y] array of rounded numbers: x 100.12345 is stored as 100.123.
rapidjson::Value vec2_value(kv_vec2 v, rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Value out(rapidjson::kArrayType);
    out.PushBack(rounded(v.x), allocator).PushBack(rounded(v.y), allocator);
    return out;
}

}  // namespace

// Every member of the source root but mapPrefabs is deep-copied into the new document's allocator,
// and mapPrefabs is appended last. A root that is not an object gives a document holding only
// mapPrefabs. Entries follow the std::map's key order, and the text ends with a newline.
kv_str kdmpt_map_document_text(const kv_JsonValue& p_source_root,
                               const std::map<int32_t, KD_MapPrefab*>& p_prefabs) {
    kv_JsonDocument document;
    auto& allocator = document.GetAllocator();
    document.SetObject();
    if (p_source_root.IsObject()) {
        for (const auto& member : p_source_root.GetObject()) {
            // Skipped so the key appears only once, carrying the scene's list.
            if (member.name == "mapPrefabs") continue;
            document.AddMember(rapidjson::Value(member.name, allocator), rapidjson::Value(member.value, allocator),
                               allocator);
        }
    }
    rapidjson::Value entries(rapidjson::kArrayType);
    // Each pointer is dereferenced, so p_prefabs must hold no null entries.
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

// N rises from 1. A name already in the configuration table is passed over without touching the
// disk, and a TAKEN file moves on to the next N. Any other result ends the search, and only
// WRITTEN counts as saved. Example: with map_a_edit1 in the table and map_a_edit2.xcf on disk, the
// save lands as map_a_edit3.
KDMPT_SavedMap kdmpt_write_new_map(const kv_str& p_source_id, const kv_str& p_folder, const kv_str& p_text) {
    KDMPT_SavedMap out;
    kv_OSI* osi = kv_OSI::get_instance();
    // Without an OS interface the default result comes back: saved false and an empty message.
    KV_FAIL_COND_NULL_V(osi, out);
    for (int32_t n = 1; n <= MAX_EDIT_NUMBER; ++n) {
        out.asset_id = p_source_id + "_edit" + std::to_string(n);
        if (kv_vfs_has_cfg_asset(out.asset_id)) continue;
        out.path = osi->path_join(p_folder, out.asset_id + ".xcf");
        const kv_OSI::NewFile written = osi->write_new_private_file(p_text, out.path);
        if (written == kv_OSI::NewFile::TAKEN) continue;
        out.saved = written == kv_OSI::NewFile::WRITTEN;
        out.message = out.saved ? "Saved as " + out.asset_id + " in \"" + out.path +
                                      "\". A server plays it when its launch configuration names it as \"map_VFS\"."
                                : "The map was not saved: \"" + out.path + "\" could not be written.";
        return out;
    }
    // Clears the last name and path tried, so a caller does not take _edit999 for the result.
    out.asset_id.clear();
    out.path.clear();
    out.message = "The map was not saved: every name from " + p_source_id + "_edit1 to " + p_source_id + "_edit" +
                  std::to_string(MAX_EDIT_NUMBER) + " is taken in \"" + p_folder + "\".";
    return out;
}

KDMPT_SavedMap kdmpt_save_map(const kv_str& p_source_id) {
    kv_OSI* osi = kv_OSI::get_instance();
    const KD_Map* map = KD_Map::get_instance();
    const kv_XCFG_Ref source = kv_vfs_get_cfg_asset(p_source_id);
    // Any of the three missing gives the same message, with an empty asset id and path.
    if (!osi || !map || !source) return {false, {}, {}, "The map was not saved: there is no map loaded to save."};
    const kv_str folder = osi->get_user_data_path(KD_Map::USER_MAP_FOLDER);
    // An empty user data path, or a folder that neither exists nor can be made, stops the save
    // before any name is tried.
    if (folder.empty() || (!osi->dir_exists(folder) && !osi->mkdir(folder)))
        return {false, {}, {}, "The map was not saved: the folder \"" + folder + "\" could not be made."};
    const KDMPT_SavedMap out =
        kdmpt_write_new_map(p_source_id, folder, kdmpt_map_document_text(source->jdoc(), KD_Map::get_prefab_table()));
    // Rescans the whole folder, so the new document can be loaded by its asset id at once, and
    // later saves skip its name through kv_vfs_has_cfg_asset.
    if (out.saved) kv_vfs_add_cfg_assets(folder);
    return out;
}
