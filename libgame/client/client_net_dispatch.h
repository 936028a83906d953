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
    void on_move_state(const KelNet_MoveState& state) override;

    // Where the own character's states go once prediction was agreed (dropped while unset).
    void set_move_state_handler(std::function<void(const KelNet_MoveState&)> p_handler) {
        _move_state = std::move(p_handler);
    }

    // The shot effects received so far and whose was the last (a character sim id).
    uint64_t get_shots_received() const { return _shots_received; }
    int16_t get_last_shooter() const { return _last_shooter; }

private:
    Sim_WorldRenderer& _renderer;
    MapLoader _load_map;
    ConsoleRelay _console;
    std::function<void(const KelNet_MoveState&)> _move_state;
    uint64_t _shots_received = 0;
    int16_t _last_shooter = 0;
};
