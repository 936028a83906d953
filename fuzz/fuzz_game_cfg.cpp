// Feeds arbitrary bytes to the configuration document parser and reads the result as a weapon,
// a prefab and a map document, the way the game reads its data documents.
#include <cstddef>
#include <cstdint>

#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"
#include "libgame/kd_map/kd_map_config.h"
#include "libgame/kd_map/kd_prefab_config.h"
#include "libgame/sim2/s2_weapon_config.h"

namespace {

void discard(const kv_str&, uint64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv_set_print_hook(discard);
    kv_XCFG cfg;
    cfg.set_asset_id("w_fuzz");
    cfg._load_text(reinterpret_cast<const char*>(data), size);
    Sim_WeaponConfig::from_xcfg(cfg);
    KD_PrefabConfig::from_xcfg(cfg);
    const KD_MapConfig map = KD_MapConfig::from_xcfg(cfg);
    for (const KD_MapPrefabEntry& entry : map.prefabs) kd_prefab_filter(entry.pos);
    return 0;
}
