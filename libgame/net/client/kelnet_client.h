// The game client's one connection to a dedicated server: starts and watches connections,
// sends the input, clock and ping messages every fixed tick, and checks every packet from the
// server before handing it to the sink. The client execution head creates it and calls
// connect_to_host (when due), send_input and update from its tick; the tree runs its frame
// process, which gives up an attempt that got no answer in 5 seconds.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "kavel/gm_object.h"
#include "libgame/net/client/kelnet_client_clock.h"
#include "libgame/net/client/kelnet_client_link.h"
#include "libgame/net/client/kelnet_client_sink.h"

class gm_Timer;
class KelNet_WorldDeltaDecoder;

struct KelNet_ClientSettings {
    bool useTCPSockets = false;  // WebSocket instead of UDP; fixed for the client's life
    bool secure = false;         // WebSocket only: wss with a verified certificate
    kv_str ca_path = "ssl/cacert.pem";  // CA certificates for wss; the system's when absent
    bool world_deltas = true;    // asks for world states as differences (a server may not know them)
    bool prediction = true;      // asks to predict the own character (a server may not know it)
};

// An input as it went out to a server that agreed to prediction.
struct KelNet_SentInput {
    uint32_t sequence = 0;
    InputRecord input;
};

class KelNet_Client : public gm_Object, public KelNet_ClientLink {
public:
    static constexpr float CONNECTION_TIMEOUT = 5.0f;  // seconds
    static constexpr float PING_INTERVAL = 0.5f;       // seconds
    static constexpr size_t CONSOLE_LINE_MAX = 512;    // bytes, as the server accepts
    // Map and weapon asset ids from the server become file names: short, letters, digits, '_'.
    static constexpr size_t ASSET_ID_MAX = 64;
    // Clock values from the server beyond these are absurd and the message is dropped: a clock
    // past the year 9999, an echo that we cannot have sent within the last minute.
    static constexpr int64_t CLOCK_MAX_MS = 253402300799999;
    static constexpr int64_t ECHO_MAX_AGE_MS = 60000;
    // Two seconds of fixed steps: older inputs are never replayed.
    static constexpr size_t INPUT_HISTORY_MAX = 120;
    // Inputs in one MSG_INPUT_SEQ: the newest and two before it, for a lost packet or two.
    static constexpr size_t INPUTS_PER_MESSAGE = 3;

    KelNet_Client(KelNet_ClientSink& sink, const KelNet_ClientSettings& settings = {});
    ~KelNet_Client() override;

    // Starts a connection; a client that is connected disconnects first. The clock starts over.
    void connect_to_host(const kv_str& host_name, uint16_t port);
    void disconnect();
    // MSG_CONSOLE with the line; refused (reported) while not connected or above 512 bytes.
    void console_message(const kv_str& text);
    // MSG_INPUT with the input record, once per fixed tick.
    void send_input();
    // Per fixed tick: the clock request and the ping while connected, then poll_transport().
    void update();
    // Runs the transport's ready work without waiting: sends what is queued, handles what came.
    void poll_transport();
    // Per frame: gives up a connection attempt when the connection timer ran out.
    void _process(float dt) override;

    int16_t get_own_peer_id() const { return _own_peer_id; }
    int32_t get_round_trip_time() const { return _round_trip_time; }
    // "host:port" of the current or last target; empty after disconnect().
    const kv_str& get_host_text() const { return _host_text; }
    bool is_connected() const { return _client_connected; }
    bool is_connecting() const { return connecting; }
    bool uses_websocket() const { return _uses_websocket; }
    // The server agreed to send world states as differences on this connection.
    bool receives_world_deltas() const { return _delta_decoder != nullptr; }
    // The server agreed to prediction on this connection: inputs go out numbered.
    bool predicts() const { return _predicting; }
    // The numbered inputs sent on this connection, oldest first, at most INPUT_HISTORY_MAX.
    const std::deque<KelNet_SentInput>& sent_inputs() const { return _sent_inputs; }
    // The server time the world is drawn at, which numbered inputs carry (for lag compensation).
    void set_drawn_server_time(int64_t server_time_ms) { _drawn_server_time = server_time_ms; }
    // The renderer reads the estimate and consumes delay_correction.
    KelNet_ClientClock& get_clock() { return _clock; }
    const KelNet_ClientClock& get_clock() const { return _clock; }
    // The head samples the controls into it every frame.
    InputRecord& get_input() { return _input; }
    void set_session_user_id(uint32_t user_id) { _session_user_id = user_id; }

    // Packets from the server dropped as malformed, per message id (unknown ids included).
    uint64_t get_dropped_count(uint8_t message_id) const { return _dropped[message_id]; }

    // KelNet_ClientLink
    void restart_connection_timer() override;
    void handle_packet(PKTByteVector& packet) override;
    uint32_t session_user_id() const override { return _session_user_id; }
    bool wants_world_deltas() const override { return _wants_world_deltas; }
    bool wants_prediction() const override { return _wants_prediction; }
    const InputRecord& current_input() const override { return _input; }
    PKTByteVector input_message() override;
    void clear_one_shot_inputs() override;

private:
    void _send(const PKTByteVector& packet);
    void _send_clock(uint8_t message_id);
    // Counts a dropped packet; the first of each message id is reported.
    void _drop(uint8_t message_id, const char* why);
    // A server clock value we can believe; an echo must also be one we sent lately.
    bool _sane_echo(int64_t echoed, int64_t now) const;
    // A clock reply of either form, read at `now`.
    void _on_clock_reply(uint8_t message_id, int64_t now, int64_t server_clock, int64_t echoed);
    void _on_delta_accept(const PKTByteVector& body);
    void _on_world_delta(const PKTByteVector& body);
    void _on_predict_accept(const PKTByteVector& body);
    void _on_move_state(const PKTByteVector& body);
    // What a connection agreed on is forgotten when it ends or another starts.
    void _forget_agreements();
    // A stream that cannot go on (a difference that does not decode) ends the connection once
    // the transport has handed over what it holds.
    void _fail_connection(const kv_str& why);

    KelNet_ClientSink& _sink;
    std::unique_ptr<KelNet_ClientPeer> _peer;
    bool _uses_websocket = false;
    gm_Timer* _connection_timer = nullptr;  // under the tree root, which frees it
    kv_str _host_text;
    int16_t _own_peer_id = 0;
    int32_t _round_trip_time = 0;
    float _clock_accumulator = 0.0f;
    float _ping_accumulator = 0.0f;
    KelNet_ClientClock _clock;
    InputRecord _input;
    uint32_t _session_user_id = 0;
    bool _wants_world_deltas = true;
    std::unique_ptr<KelNet_WorldDeltaDecoder> _delta_decoder;
    bool _wants_prediction = true;
    bool _predicting = false;
    uint32_t _input_sequence = 0;
    int64_t _drawn_server_time = 0;
    std::deque<KelNet_SentInput> _sent_inputs;
    std::vector<EffectRecord> _compact_effects;  // reused by every MSG_EFFECTS
    kv_str _failure;
    std::array<uint64_t, 256> _dropped{};
    std::array<bool, 256> _drop_reported{};
};
