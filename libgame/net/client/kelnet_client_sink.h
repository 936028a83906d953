// What the network client hands on from the server: every message that decoded, already bounded
// and checked. The client execution head implements it and passes each item to the world
// renderer, the map loader or the console.
#pragma once

#include <cstdint>

#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_records.h"

class KelNet_ClientSink {
public:
    virtual ~KelNet_ClientSink() = default;

    virtual void on_peer_id(uint16_t peer_id) = 0;
    virtual void on_effect(const EffectRecord& effect) = 0;
    virtual void on_world_state(WorldStateRecord&& state) = 0;
    virtual void on_weapon_asset_map(const WeaponAssetMapRecord& map) = 0;
    virtual void on_sub_serial_state(const SubSerialStateRecord& state) = 0;
    virtual void on_load_map(const kv_str& map_asset_id) = 0;
    // An empty list when the message had no body.
    virtual void on_proximity_cues(const ProximityCueList& cues) = 0;
    // The text is printable already (control bytes escaped).
    virtual void on_console_relay(uint32_t user_id, const kv_str& text) = 0;
    // The server's state of the own character after a tick, once prediction was agreed.
    virtual void on_move_state(const KelNet_MoveState& state) { (void)state; }
};
