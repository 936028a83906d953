/*
 * Runs the server side of the UDP transport over a fixed table of slots, each tying an ENet peer
 * to its peer id and peer record. service first releases slots marked over their send bound, then
 * drains ENet events: a connect registers a slot and sends the welcome, a disconnect releases it,
 * and a received packet goes to the network server, whose reply is sent back or, when it begins
 * with MSG_REJECT, closes the peer. Every send goes through _send, which tracks the bytes waiting
 * per slot and marks a slot once they pass the bound.
 */
#include "libgame/net/server/kelnet_host_udp.h"

#include <algorithm>

#include "kavel/kv_msg.h"
#include "libgame/net/kelnet_msg.h"
#include "libgame/net/kelnet_peer_db.h"

KelNet_Host_UDP::~KelNet_Host_UDP() { _host.destroy(); }

bool KelNet_Host_UDP::create(uint16_t port, size_t peer_count, size_t channel_count, size_t peers_per_address) {
    // The slot table is the host's peer table: more ENet peers than slots could not register.
    if (peer_count > SLOT_COUNT) peer_count = SLOT_COUNT;
    if (!_host.create_server(port, peer_count, channel_count)) {
        kv_print("server: failed to create enet server host.\n");
        return false;
    }
    // Applies the packet size limit, MAX_WAITING_DATA and the per-address slot limit to incoming
    // traffic.
    _host.limit_incoming(MAX_PACKET, MAX_WAITING_DATA, peers_per_address);
    // Every slot starts free, with a null peer and peer id 0.
    _slots.fill(Slot());
    return true;
}

void KelNet_Host_UDP::service() {
    // Let go here rather than while sending: the network server's passes hold the peer records.
    for (Slot& slot : _slots)
        if (slot.peer && slot.over_bound) _reject(slot, KelNet_Disconnect::send_queue);
    KelNet_UDPEvent event;
    while (_host.service(event)) {
        switch (event.type) {
        case KelNet_UDPEventType::connect: {
            KelNet_ENetHost::set_timeouts(event.peer, 8000, 5000, 8000);
            kv_print("KelNet_Host_UDP: peer connected\n");
            // A returned 0 means nothing was registered: the peer was already present, no slot was
            // free, or no id or record could be had.
            const uint16_t id = _register_peer(event.peer);
            kv_print("KelNet_Host_UDP: registered peer: %d\n", id);
            break;
        }
        case KelNet_UDPEventType::disconnect:
            kv_print("KelNet_Host_UDP: peer disconnected\n");
            // Only a peer holding a slot is counted as having left and released.
            if (Slot* slot = _find_slot(event.peer)) {
                _stats.count_disconnect(KelNet_Disconnect::left);
                _release_slot(*slot);
            }
            break;
        case KelNet_UDPEventType::receive:
            _stats.bytes_in += event.packet.size();
            _proc_incoming_packet(event.peer, event.packet);
            break;
        case KelNet_UDPEventType::none:
            break;
        }
    }
}

void KelNet_Host_UDP::send_to(uint16_t peer_id, const PKTByteVector& packet, KelNet_UDPDelivery delivery) {
    // Peer id 0 is what free slots hold, so it is never looked up.
    if (peer_id == 0) return;
    for (Slot& slot : _slots) {
        if (slot.peer_id != peer_id) continue;
        _send(slot, packet, delivery);
        return;
    }
}

void KelNet_Host_UDP::broadcast(const PKTByteVector& packet, bool (*skip)(const KelPeer* record)) {
    for (Slot& slot : _slots)
        if (!skip || !skip(slot.record)) _send(slot, packet);
}

// ENet's outgoing list has no bound of its own, so the bytes waiting for each peer are counted
// here, unreliable ones until they are sent.
void KelNet_Host_UDP::_send(Slot& slot, const PKTByteVector& packet, KelNet_UDPDelivery delivery) {
    // A marked slot receives nothing more until the next service releases it.
    if (!slot.peer || slot.over_bound) return;
    // ENet adjusts slot.waiting through this pointer while it holds the packet, which is why the
    // slots outlive the host.
    KelNet_ENetHost::send(slot.peer, packet, delivery, &slot.waiting);
    _stats.bytes_out += packet.size();
    _largest_waiting = std::max(_largest_waiting, slot.waiting);
    // The report below prints once per peer, since every later send returns at the over_bound
    // check.
    if (slot.waiting <= _send_queue_bound) return;
    slot.over_bound = true;
    kv_print("[SERVER]: disconnecting UDP peer %u: %zu bytes wait to be sent to it, more than %zu\n",
             static_cast<unsigned>(slot.peer_id), slot.waiting, _send_queue_bound);
}

uint16_t KelNet_Host_UDP::_register_peer(KelNet_UDPPeer peer) {
    if (_find_slot(peer)) {
        kv_print("server: peer already registered\n");
        return 0;
    }
    // Looking up a null peer finds the first free slot.
    Slot* slot = _find_slot(nullptr);
    if (!slot) return 0;
    const uint16_t id = _server.next_peer_id();
    // Id 0 means no id is available, and then no record is created.
    KelPeer* record = id != 0 ? create_peer(id, 0, 0) : nullptr;
    if (!record) {
        // A connection that cannot be registered would hold an ENet peer for good.
        KelNet_ENetHost::disconnect_now(peer, 0);
        _stats.count_disconnect(KelNet_Disconnect::unregistered);
        return 0;
    }
    slot->peer = peer;
    slot->peer_id = id;
    slot->record = record;

    // The welcome goes through _send, so its bytes count toward this slot's bound like any other
    // message.
    _server.send_welcome(id, _encoder, [&](const PKTByteVector& message) { _send(*slot, message); });
    return id;
}

void KelNet_Host_UDP::_proc_incoming_packet(KelNet_UDPPeer peer, PKTByteVector& packet) {
    Slot* slot = _find_slot(peer);
    // Packets from an ENet peer without a registered slot are dropped.
    if (!slot || slot->peer_id == 0 || !slot->record) return;
    if (packet.empty()) return;

    const PKTByteVector reply = _server._proc_incoming_data(slot->record, packet);
    if (reply.empty()) return;
    // A MSG_REJECT reply is never sent as data; the peer is disconnected with MSG_REJECT instead.
    if (reply[0] == MSG_REJECT) {
        KV_ERROR_AT();
        _reject(*slot, KelNet_Disconnect::rejected);
        return;
    }
    _send(*slot, reply);
}

void KelNet_Host_UDP::close_peer(uint16_t peer_id, KelNet_Disconnect reason) {
    // Free slots also hold id 0, but their null peer keeps them from being rejected.
    for (Slot& slot : _slots)
        if (slot.peer && slot.peer_id == peer_id) _reject(slot, reason);
}

void KelNet_Host_UDP::_reject(Slot& slot, KelNet_Disconnect reason) {
    KelNet_ENetHost::disconnect_now(slot.peer, MSG_REJECT);
    _stats.count_disconnect(reason);
    // An immediate disconnect raises no local disconnect event, so the slot and the peer
    // record are released here.
    _release_slot(slot);
}

KelNet_Host_UDP::Slot* KelNet_Host_UDP::_find_slot(KelNet_UDPPeer peer) {
    for (Slot& slot : _slots)
        if (slot.peer == peer) return &slot;
    return nullptr;
}

void KelNet_Host_UDP::_release_slot(Slot& slot) {
    if (slot.record) {
        // The record is used before delete_peer removes it from the peer database.
        slot.record->destroy_vcc();
        delete_peer(slot.peer_id);
    }
    // Resetting to a default Slot clears peer, record, id, waiting and over_bound together,
    // freeing the slot.
    slot = Slot();
}
