// What the server's transports need from the network server that owns them: peer ids, the
// packet handler and the state a newly registered client is sent. KelNet_Server implements it.
#pragma once

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_records.h"

struct KelPeer;

// Bytes one client may have waiting to be sent to it (queued or unacknowledged), over either
// transport, before it is let go. A crowded match sends a client about 200 KB a second (a snapshot
// of 2 to 3 KB every tick, with its cues, deltas and effects); 1 MiB lets a client on a poor link
// fall about five seconds behind, as long as ENet gives a silent one before timing it out.
inline constexpr size_t KELNET_DEFAULT_SEND_QUEUE_BOUND = 1024 * 1024;

class KelNet_ServerLink {
public:
    virtual ~KelNet_ServerLink() = default;
    // The next peer id, shared by every transport: non-zero and unused among connected peers.
    virtual uint16_t next_peer_id() = 0;
    // Handles one packet of a registered peer. Empty reply: nothing to send; a reply starting
    // with MSG_REJECT: close that peer; anything else goes back to the same peer.
    virtual PKTByteVector _proc_incoming_data(KelPeer* peer, PKTByteVector& packet) = 0;
    // What a newly registered client is told, after its peer id.
    virtual MapIdRecord map_id() = 0;
    virtual WeaponAssetMapRecord weapon_asset_map() = 0;
    virtual SubSerialStateRecord full_sub_serial_state() = 0;

    // Hands `send` the messages a newly registered client gets first, in order: its peer id, the
    // map, the weapon asset map and the full sub serial state. A record the encoder refuses is
    // left out (the encoder reports it).
    template <typename Send>
    void send_welcome(uint16_t peer_id, PKTMessageEncoder& encoder, Send&& send) {
        PKTByteVector message{MSG_PEER_ID};
        pkt_append_u16(message, peer_id);
        send(message);
        if (encoder.encode(MSG_LOAD_MAP, map_id(), message)) send(message);
        if (encoder.encode(MSG_WEAPON_ASSET_MAP, weapon_asset_map(), message)) send(message);
        if (encoder.encode(MSG_SUB_SERIAL_STATE, full_sub_serial_state(), message)) send(message);
    }
};
