// Hands what the network client received to the world renderer, the map loader of the client
// head and the console. The client head owns one and gives it to the network client as its sink.
#pragma once

#include <functional>

#include "libgame/net/client/kelnet_client_sink.h"

class Sim_WorldRenderer;

class Client_NetDispatch : public KelNet_ClientSink {
public:
    using MapLoader = std::function<void(const kv_str& map_asset_id)>;
    using ConsoleRelay = std::function<void(uint32_t user_id, const kv_str& text)>;

    // An empty console relay prints "[CONSOLE]: <text>" lines; an empty map loader drops the map id.
    Client_NetDispatch(Sim_WorldRenderer& p_renderer, MapLoader p_load_map, ConsoleRelay p_console = {});

    void on_peer_id(uint16_t peer_id) override;
    void on_effect(const EffectRecord& effect) override;
    void on_world_state(WorldStateRecord&& state) override;
    void on_weapon_asset_map(const WeaponAssetMapRecord& map) override;
    void on_sub_serial_state(const SubSerialStateRecord& state) override;
    void on_load_map(const kv_str& map_asset_id) override;
    void on_proximity_cues(const ProximityCueList& cues) override;
    void on_console_relay(uint32_t user_id, const kv_str& text) override;

private:
    Sim_WorldRenderer& _renderer;
    MapLoader _load_map;
    ConsoleRelay _console;
};
