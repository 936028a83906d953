// The client side of the UDP transport: one connection to a dedicated server, owned by the
// network client and serviced by it every fixed tick.
#pragma once

#include "libgame/net/client/kelnet_client_link.h"
#include "libgame/net/kelnet_enet.h"

class KelNet_Peer_UDP : public KelNet_ClientPeer {
public:
    explicit KelNet_Peer_UDP(KelNet_ClientLink& master) : _master(master) {}
    KelNet_Peer_UDP(const KelNet_Peer_UDP&) = delete;
    KelNet_Peer_UDP& operator=(const KelNet_Peer_UDP&) = delete;
    ~KelNet_Peer_UDP() override;

    // Starts a connection attempt (a new host each time).
    void connect(const kv_str& host_name, uint16_t port) override;
    // Polls until no event is left (never blocks).
    void service() override;
    // Reliable; nothing is sent before the connection is open.
    void send(const PKTByteVector& packet) override;
    // MSG_INPUT with the current input record, unreliable; the one-shot inputs are cleared
    // only when it went out.
    void send_input() override;
    // Orderly disconnect of an open connection.
    void close();
    void leave() override {
        if (is_open()) close();
        else abort();
    }
    // The connection attempt timed out: drop the pending peer and the host.
    void abort() override;

    bool is_open() const override { return _enet_server_peer != nullptr; }

private:
    KelNet_ClientLink& _master;
    KelNet_ENetHost _host;
    KelNet_UDPPeer _connect_peer = nullptr;
    KelNet_UDPPeer _enet_server_peer = nullptr;
};
