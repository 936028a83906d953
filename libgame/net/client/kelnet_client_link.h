// What the client's transport peers need from the network client that owns them: its
// connection flags and timer, its packet handler, what it says first and the input record.
// KelNet_Client implements it.
#pragma once

#include <vector>

#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_prediction.h"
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
    // Whether world states are to come as differences.
    virtual bool wants_world_deltas() const { return false; }
    // Whether the client predicts its own character (kelnet_prediction.h).
    virtual bool wants_prediction() const { return false; }
    // What goes to the server as soon as the connection is open: the version, the user id when
    // somebody is logged in, and the request for world-state differences when they are wanted.
    std::vector<PKTByteVector> opening_messages() const {
        std::vector<PKTByteVector> messages{kelnet_version_message()};
        if (const uint32_t user_id = session_user_id(); user_id != 0) {
            PKTByteVector message{MSG_USER_ID};
            pkt_append_u32(message, user_id);
            messages.push_back(message);
        }
        if (wants_world_deltas()) messages.push_back(kelnet_delta_request_message());
        if (wants_prediction()) messages.push_back(kelnet_predict_request_message());
        return messages;
    }
    // The controls sampled for this tick, and the packet that carries them, empty when they
    // cannot be encoded: MSG_INPUT here (a client that predicts sends MSG_INPUT_SEQ). A
    // transport asks once a tick, when it can send, then clears the one-shot fields (fire,
    // drop, reload, fire_pressed).
    virtual const InputRecord& current_input() const = 0;
    virtual PKTByteVector input_message() {
        PKTByteVector envelope = pkt_encode_record(current_input());
        return envelope.empty() ? envelope : kelnet_message(MSG_INPUT, std::move(envelope));
    }
    virtual void clear_one_shot_inputs() = 0;
};

// A transport's client side as the network client drives it: UDP (ENet) or WebSocket.
class KelNet_ClientPeer {
public:
    virtual ~KelNet_ClientPeer() = default;
    // Starts a connection attempt; a pending attempt is given up first.
    virtual void connect(const kv_str& host_name, uint16_t port) = 0;
    // Runs ready network work without waiting; events are handled inside.
    virtual void service() = 0;
    // Reliable; nothing is sent before the connection is open.
    virtual void send(const PKTByteVector& packet) = 0;
    // MSG_INPUT with the current input record, once a tick.
    virtual void send_input() = 0;
    // The user leaves the server: an open connection closes in order, an attempt is given up.
    virtual void leave() = 0;
    // The connection attempt timed out: it is dropped and its events are no longer heard.
    virtual void abort() = 0;
    virtual bool is_open() const = 0;
};
