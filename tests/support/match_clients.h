// One player's connection to a match server in another process: the same KelNet packets over
// either transport, counted as the server counts them (ENet packet data; WebSocket message
// data with the game's frame header).
#pragma once

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "libgame/net/kelnet_ws_frame.h"
#include "tests/support/enet_client.h"
#include "tests/support/net_clients.h"

class kd_MatchClient {
public:
    virtual ~kd_MatchClient() = default;
    virtual bool connect(uint16_t port) = 0;
    // Receives what arrived into packets(); true once the connection is up.
    virtual bool service() = 0;
    virtual void send(const PKTByteVector& packet) = 0;
    virtual const std::vector<PKTByteVector>& packets() const = 0;
    // Ends the connection from this side.
    virtual void close() = 0;
    virtual size_t bytes_received() const = 0;
    size_t bytes_sent() const { return _bytes_sent; }

protected:
    size_t _bytes_sent = 0;
};

class kd_UdpMatchClient : public kd_MatchClient {
public:
    bool connect(uint16_t port) override { return _client.connect(port); }
    bool service() override {
        _client.service();
        return _client.connected;
    }
    void send(const PKTByteVector& packet) override {
        _client.send(packet);
        _bytes_sent += packet.size();
    }
    const std::vector<PKTByteVector>& packets() const override { return _client.packets; }
    void close() override { KelNet_ENetHost::disconnect_now(_client.server, 0); }
    size_t bytes_received() const override {
        return std::accumulate(_client.packets.begin(), _client.packets.end(), size_t{0},
                               [](size_t sum, const PKTByteVector& p) { return sum + p.size(); });
    }

private:
    kd_ENetClient _client;
};

// A browser-style client: binary WebSocket messages carrying 16-bit length frames.
class kd_WebSocketMatchClient : public kd_MatchClient {
public:
    bool connect(uint16_t port) override {
        _client.connect("ws://127.0.0.1:" + std::to_string(port) + "/");
        return _client.conn != nullptr;
    }
    bool service() override {
        _client.poll();
        for (; _taken < _client.messages.size(); ++_taken) {
            const std::vector<uint8_t>& message = _client.messages[_taken];
            _bytes_received += message.size();
            _reassembly.append(message.data(), message.size());
            PKTByteVector packet;
            size_t needed = 0;
            while (_reassembly.take(packet, needed) == KelNet_WSTake::packet) _packets.push_back(packet);
        }
        return _client.open();
    }
    void send(const PKTByteVector& packet) override {
        std::vector<uint8_t> frame;
        ASSERT_TRUE(kelnet_ws_frame(packet, frame));
        if (_client.send(frame)) _bytes_sent += frame.size();
    }
    const std::vector<PKTByteVector>& packets() const override { return _packets; }
    void close() override {
        if (_client.conn) _client.conn->set_closing();
    }
    size_t bytes_received() const override { return _bytes_received; }

private:
    kd_WSClient _client;
    KelNet_WSReassembly _reassembly;
    size_t _taken = 0;
    size_t _bytes_received = 0;
    std::vector<PKTByteVector> _packets;
};
