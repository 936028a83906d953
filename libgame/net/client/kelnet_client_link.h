// What the client's transport peers need from the network client that owns them: its
// connection flags and timer, its packet handler, the session's user id and the input record.
// KelNet_Client implements it.
#pragma once

#include "libgame/net/kelnet_records.h"

class KelNet_ClientLink {
public:
    virtual ~KelNet_ClientLink() = default;

    // The connection flags; the transports set and clear them.
    bool _client_connected = false;
    bool connecting = false;

    // A connection attempt began: the 5-second connection timer starts over.
    virtual void restart_connection_timer() = 0;
    // Every packet received from the server, id byte first.
    virtual void handle_packet(PKTByteVector& packet) = 0;
    // The logged-in account's user id, 0 when nobody is logged in.
    virtual uint32_t session_user_id() const = 0;
    // The controls sampled for this tick, and the clearing of the one-shot fields (fire, drop,
    // reload, fire_pressed) once they went out.
    virtual const InputRecord& current_input() const = 0;
    virtual void clear_one_shot_inputs() = 0;
};
