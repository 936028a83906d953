// The UDP library adapter: the only module that speaks to ENet. The UDP transports
// (client peer and server host) and the game's start-up and shutdown go through it.
#pragma once

#include <cstdint>

#include "libgame/net/kelnet_pkt.h"

struct _ENetHost;
struct _ENetPeer;
// A remote end of a host; owned by the host and valid while the host exists.
using KelNet_UDPPeer = _ENetPeer*;

// Library state, started by game init and stopped by game shutdown. False on failure.
bool kelnet_enet_initialize();
void kelnet_enet_deinitialize();

enum class KelNet_UDPEventType { none, connect, disconnect, receive };

struct KelNet_UDPEvent {
    KelNet_UDPEventType type = KelNet_UDPEventType::none;
    KelNet_UDPPeer peer = nullptr;
    uint32_t data = 0;      // connect and disconnect data
    PKTByteVector packet;   // receive: the bytes, copied out of the library's packet
    bool reliable = false;  // receive: the packet came on the reliable path
};

// Unreliable packets wait behind any reliable one sent before them on the channel (a lost reliable
// packet holds them until it is resent); unsequenced ones are handed over as they arrive, in any
// order, which suits messages that carry their own sequence.
enum class KelNet_UDPDelivery { reliable, unreliable, unsequenced };

class KelNet_ENetHost {
public:
    KelNet_ENetHost() = default;
    KelNet_ENetHost(const KelNet_ENetHost&) = delete;
    KelNet_ENetHost& operator=(const KelNet_ENetHost&) = delete;
    ~KelNet_ENetHost() { destroy(); }

    // Listens on every interface; port 0 lets the system choose (see port()).
    bool create_server(uint16_t port, size_t peer_count, size_t channel_count);
    // A client host with one peer, sending from `local_address` when one is given (a
    // machine with several addresses), else from the address the system picks.
    bool create_client(size_t channel_count, const kv_str& local_address = "");
    // Bounds on what remote ends may make a listening host hold: the largest packet it takes
    // (ENet also refuses to send a larger one), the data it keeps waiting per peer, and how many
    // peers one address may have at once (connections still being set up included).
    void limit_incoming(size_t max_packet_size, size_t max_waiting_data, size_t peers_per_address);
    // Starts a connection; null when the name does not resolve or no peer is free.
    KelNet_UDPPeer connect(const kv_str& host_name, uint16_t port, size_t channel_count, uint32_t data);
    // Polls with time-out 0; false when no event is pending.
    bool service(KelNet_UDPEvent& event);
    void flush();
    void destroy();

    bool exists() const { return _host != nullptr; }
    uint16_t port() const;

    // Sends on channel 0. Unreliable packets use the unreliable-fragment flag. With `waiting`,
    // the packet's size is added to it now and taken off when ENet lets go of the packet (a
    // reliable one once the remote end acknowledged it, or when the peer is reset), so that it
    // counts the bytes queued or in flight for that peer. The counter must outlive the peer's
    // queues: a reset or disconnect_now frees them at once.
    static void send(KelNet_UDPPeer peer, const PKTByteVector& packet, KelNet_UDPDelivery delivery,
                     size_t* waiting = nullptr);
    static void set_timeouts(KelNet_UDPPeer peer, uint32_t limit, uint32_t minimum_ms, uint32_t maximum_ms);
    // Disconnects at once: the remote end is told, no local disconnect event follows.
    static void disconnect_now(KelNet_UDPPeer peer, uint32_t data);
    static void reset(KelNet_UDPPeer peer);

private:
    _ENetHost* _host = nullptr;
};
