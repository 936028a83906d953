// The editor's record of a listed prefab: the map's prefab and its direct sub-prefabs (one
// level; theirs are not listed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class KD_MapPrefab;

struct KDMPT_Prefab {
    KD_MapPrefab* prefab = nullptr;  // the map's; not owned
    std::vector<std::shared_ptr<KDMPT_Prefab>> children;
};

// Instance number -> record. Ordered, so that the tree lists prefabs in the order they were made.
using KDMPT_PrefabTable = std::map<int32_t, std::shared_ptr<KDMPT_Prefab>>;
