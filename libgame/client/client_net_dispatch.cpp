/*
 * Routes each record the network client delivers. Most records go straight to the world renderer's
 * decoders. The map id and console text go to the callbacks given at construction, and the own
 * character's move states go to a handler set later. Shot effects are also counted before they are
 * decoded.
 */
#include "libgame/client/client_net_dispatch.h"

#include "kavel/kv_msg.h"
#include "libgame/client/s2_render.h"
#include "libgame/net/kelnet_effects.h"

Client_NetDispatch::Client_NetDispatch(Sim_WorldRenderer& p_renderer, MapLoader p_load_map, ConsoleRelay p_console)
    : _renderer(p_renderer), _load_map(std::move(p_load_map)), _console(std::move(p_console)) {}

void Client_NetDispatch::on_peer_id(uint16_t peer_id) { _renderer.set_local_peer_id(peer_id); }

// The shot tally and last shooter are kept here, not by the renderer; every effect, shot or not,
// is still passed on for decoding.
void Client_NetDispatch::on_effect(const EffectRecord& effect) {
    if (pkt_effect_kind(effect) == EFFECT_SHOT) {
        ++_shots_received;
        _last_shooter = effect.subject;
    }
    _renderer.decode_effect_rpc(effect);
}

void Client_NetDispatch::on_world_state(WorldStateRecord&& state) { _renderer.decode_world_state(std::move(state)); }

void Client_NetDispatch::on_weapon_asset_map(const WeaponAssetMapRecord& map) {
    _renderer.decode_weapon_asset_map(map);
}

void Client_NetDispatch::on_sub_serial_state(const SubSerialStateRecord& state) {
    _renderer.decode_sub_serial_state(state);
}

void Client_NetDispatch::on_load_map(const kv_str& map_asset_id) {
    if (_load_map) _load_map(map_asset_id);
}

void Client_NetDispatch::on_proximity_cues(const ProximityCueList& cues) { _renderer.store_proximity_cues(cues); }

// The user id reaches only a relay; the local fallback prints the text alone.
void Client_NetDispatch::on_console_relay(uint32_t user_id, const kv_str& text) {
    if (_console)
        _console(user_id, text);
    else
        kv_print("[CONSOLE]: %s\n", text.c_str());
}

void Client_NetDispatch::on_move_state(const KelNet_MoveState& state) {
    if (_move_state) _move_state(state);
}
