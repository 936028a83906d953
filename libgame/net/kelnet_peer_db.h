// The dedicated server's peer database and effect queues. The transports create and delete
// peers as clients come and go; the simulation raises effects during a tick and the network
// server drains both queues after it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "libgame/net/kelnet_effects.h"
#include "libgame/net/kelnet_prediction.h"
#include "libgame/net/kelnet_records.h"

class Sim_DuvedCharacter;
class KelNet_WorldDeltaEncoder;

// What the peer database tells the active game mode. Installed by the game mode when it starts.
class KelNet_GameModeHooks {
public:
    virtual ~KelNet_GameModeHooks() = default;
    // After a human peer, or an active computer peer, was created.
    virtual void peer_joined(uint16_t peer_id) = 0;
    // Before any peer's record is erased.
    virtual void peer_left(uint16_t peer_id) = 0;
    // After a peer reported its account user id: look the user up in the session's cache.
    virtual void user_cache_poll(uint16_t peer_id, int32_t user_id) = 0;
};

// The world space's character factory, whose characters the peers own by id.
class KelNet_WorldHooks {
public:
    virtual ~KelNet_WorldHooks() = default;
    virtual Sim_DuvedCharacter* create_character_controller(uint16_t peer_id, bool is_cpu) = 0;
    virtual void delete_character_controller(uint16_t peer_id) = 0;
};

// Null uninstalls; calls are then skipped (a server without a game mode still serves peers).
void kelnet_set_game_mode_hooks(KelNet_GameModeHooks* hooks);
void kelnet_set_world_hooks(KelNet_WorldHooks* hooks);

// A count of requests in the current window of server ticks; beyond the network server's limit
// they are dropped, and reported once per peer.
struct KelPeerQuota {
    uint64_t window_start = 0;  // server tick at which the window began
    uint32_t used = 0;
    bool drop_reported = false;
};

// A predicting client's numbered inputs waiting for their tick, oldest first. Fed from the
// network, so bounded: a full queue drops its oldest input (the client is then ahead of the
// server by more than the queue holds, and the newest inputs matter most).
struct KelPeerInputQueue {
    static constexpr size_t CAPACITY = 8;
    struct Entry {
        uint32_t sequence = 0;
        int64_t drawn_server_time = 0;  // what the client was drawing when it sent this input
        InputRecord input;
    };

    // Queues the input when its sequence is newer than every one queued or applied before
    // (sequences start at 1); false for a repeat. Sets `dropped` when the oldest made room.
    bool push(uint32_t sequence, int64_t drawn_server_time, const InputRecord& input, bool& dropped);
    // The oldest queued input, removed; null when none waits. Valid until the next push.
    const Entry* pop();
    size_t size() const { return _count; }
    // The newest sequence queued or applied (0: none yet).
    uint32_t newest_sequence() const { return _newest; }

private:
    std::array<Entry, CAPACITY> _entries{};
    size_t _first = 0;
    size_t _count = 0;
    uint32_t _newest = 0;
};

// One connected client (or computer player). Addressed by pointer while it exists.
struct KelPeer {
    uint16_t peer_id = 0;
    uint8_t is_cpu = 0;
    int32_t cpu_active = 0;           // computer players: 1 while taking part
    Sim_DuvedCharacter* vcc = nullptr;
    int32_t user_id = 0;              // account user id claimed by MSG_USER_ID, 0 for a guest
    int16_t spectate_peer_id = 0;     // the peer whose character this one watches, 0 for its own
    bool version_accepted = false;    // input, user id and console lines wait for this
    bool user_id_taken = false;       // a client reports its user id once
    // Set once the client asked for world states as differences (MSG_DELTA_REQUEST).
    std::shared_ptr<KelNet_WorldDeltaEncoder> world_delta;
    // Set once the client asked to predict its own character (MSG_PREDICT_REQUEST): its inputs
    // then come numbered (MSG_INPUT_SEQ), it is sent MSG_MOVE_STATE after its world states, and
    // its clock replies and effects go compact (kelnet_compact.h).
    bool predicting = false;
    KelPeerInputQueue input_queue;
    bool input_drop_reported = false;
    // The sequence of the input the character runs on (0: none yet), echoed in MSG_MOVE_STATE.
    uint32_t applied_input_sequence = 0;
    // The last MSG_MOVE_STATE sent and the server tick it went out in.
    KelNet_MoveState move_state_sent;
    uint64_t move_state_sent_tick = 0;
    // The server time the client was drawing when it sent that input (0: none yet); a bullet
    // it fires is judged against the characters where they were then (lag compensation).
    int64_t drawn_server_time = 0;
    // The newest drawn time received, never beyond the server clock: what later inputs carry
    // when a packet's own value is refused.
    int64_t newest_drawn_server_time = 0;
    // What the server does on this peer's behalf is counted per window of ticks.
    KelPeerQuota console_quota;  // relayed console lines
    KelPeerQuota clock_quota;    // answered clock requests
    KelPeerQuota ping_quota;     // answered pings

    // Creates the peer's character through the world space (once).
    Sim_DuvedCharacter* vcc_instantiate();
    Sim_DuvedCharacter* get_vcc() const { return vcc; }
    // Deletes the character, if any, and clears the link.
    void destroy_vcc();
};

KelPeer* create_peer(uint16_t p_peer_id, uint8_t p_is_cpu, int32_t p_cpu_active);
void delete_peer(uint16_t p_peer_id);
KelPeer* get_peer(uint16_t p_peer_id);
size_t peer_count();
// Peers that play in the game: the clients' (false), or the active computer players' (true).
size_t player_count(bool computer);
// A peer's account user id is taken once, from its first report. A claimed id is the peer's
// but does not count in results until confirmed; an id another peer holds is refused (the peer
// plays as a guest, user id 0; reported). True when the peer now holds the id and a lookup
// should confirm it.
bool claim_peer_user_id(uint16_t p_peer_id, int32_t p_user_id);
// The account service vouched for the peer's claimed id: the game mode learns it. Stale
// answers (the peer left, or holds another id) change nothing.
void confirm_peer_user_id(uint16_t p_peer_id, int32_t p_user_id);
// The account service did not vouch for the claimed id: the peer plays as a guest.
void release_peer_user_id(uint16_t p_peer_id, int32_t p_user_id);
// Claims and confirms at once: a server without an account service has nothing to check with.
void set_peer_user_id(uint16_t p_peer_id, int32_t p_user_id);

// Effects go out after the tick in the order raised, broadcasts before targeted ones.
void broadcast_effect(int16_t p_kind, int16_t p_subject, PKTPayload p_payload);
void send_effect(uint16_t p_target, int16_t p_kind, int16_t p_subject, PKTPayload p_payload);
// Everything queued so far, in order; the queue is left empty.
std::vector<EffectRecord> take_broadcast_effects();
std::vector<EffectRecord> take_targeted_effects();
