// The server side of the UDP transport: a 32-slot host that registers connecting clients as
// peers, hands their packets to the network server and sends its messages. Serviced by
// KelNet_Server every fixed tick.
#pragma once

#include <array>

#include "libgame/net/kelnet_enet.h"
#include "libgame/net/server/kelnet_server_link.h"
#include "libgame/net/server/kelnet_transport_stats.h"

struct KelPeer;

class KelNet_Host_UDP {
public:
    static constexpr size_t SLOT_COUNT = 32;
    // ENet drops a larger packet in either direction; the encoder builds none larger.
    static constexpr size_t MAX_PACKET = KELNET_MAX_PACKET;
    static constexpr size_t MAX_WAITING_DATA = 4 * MAX_PACKET;

    struct Slot {
        KelNet_UDPPeer peer = nullptr;  // none: the slot is free
        KelPeer* record = nullptr;
        uint16_t peer_id = 0;
        size_t waiting = 0;         // bytes handed to ENet for this peer and not yet acknowledged
        bool over_bound = false;    // too far behind: nothing more is sent, the next service lets it go
    };

    explicit KelNet_Host_UDP(KelNet_ServerLink& server) : _server(server) {}
    KelNet_Host_UDP(const KelNet_Host_UDP&) = delete;
    KelNet_Host_UDP& operator=(const KelNet_Host_UDP&) = delete;
    // Closes the socket. Peer records stay in the peer database, which lives as long as the
    // process; the game mode may already be gone at this point.
    ~KelNet_Host_UDP();

    // Listens on every interface. On failure prints the report and keeps no host. One address
    // may hold at most `peers_per_address` slots, so that one sender cannot take them all.
    bool create(uint16_t port, size_t peer_count = SLOT_COUNT, size_t channel_count = 2,
                size_t peers_per_address = SLOT_COUNT);
    // A peer with more than this many bytes waiting (a client that acknowledges too slowly, by
    // accident or on purpose) is disconnected, with one report.
    void set_send_queue_bound(size_t bytes) { _send_queue_bound = bytes; }
    // Disconnects a registered peer (the client is told MSG_REJECT) and frees its slot.
    void close_peer(uint16_t peer_id, KelNet_Disconnect reason);
    // Lets go of the peers that fell too far behind, then polls until no event is left (never blocks).
    void service();
    void send_to(uint16_t peer_id, const PKTByteVector& packet,
                 KelNet_UDPDelivery delivery = KelNet_UDPDelivery::reliable);
    // To every peer but those `skip` (when given) answers true for.
    void broadcast(const PKTByteVector& packet, bool (*skip)(const KelPeer* record) = nullptr);

    bool has_host() const { return _host.exists(); }
    // The most bytes ever waiting for one peer at once.
    size_t largest_send_queue_seen() const { return _largest_waiting; }
    uint16_t port() const { return _host.port(); }
    const KelNet_TransportStats& stats() const { return _stats; }
    // For the network server's per-peer snapshot pass: occupied slots have a peer id.
    const std::array<Slot, SLOT_COUNT>& slots() const { return _slots; }

private:
    uint16_t _register_peer(KelNet_UDPPeer peer);
    void _proc_incoming_packet(KelNet_UDPPeer peer, PKTByteVector& packet);
    void _reject(Slot& slot, KelNet_Disconnect reason);
    Slot* _find_slot(KelNet_UDPPeer peer);
    void _release_slot(Slot& slot);
    void _send(Slot& slot, const PKTByteVector& packet, KelNet_UDPDelivery delivery = KelNet_UDPDelivery::reliable);

    KelNet_ServerLink& _server;
    PKTMessageEncoder _encoder;
    // The slots' waiting counters are updated by ENet while it holds their packets, so the slots
    // are declared before the host and outlive it.
    std::array<Slot, SLOT_COUNT> _slots{};
    KelNet_ENetHost _host;
    size_t _send_queue_bound = KELNET_DEFAULT_SEND_QUEUE_BOUND;
    size_t _largest_waiting = 0;
    KelNet_TransportStats _stats;
};
