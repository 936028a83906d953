// What one server transport has carried since it started, for the operators' figures: the
// game's message bytes each way (ENet packet data; WebSocket message data with the game's frame
// header), without the transports' own headers, and the connections that ended, by why.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

enum class KelNet_Disconnect : uint8_t {
    left,            // the client closed, or its connection was lost or timed out
    rejected,        // the server refused what it sent (a bad or outdated version)
    late_version,    // no accepted version within the deadline
    send_queue,      // too far behind on what it was sent
    unregistered,    // connected but never got a peer (no id or slot left)
    before_upgrade,  // a WebSocket connection that closed before its upgrade
    count
};

inline const char* kelnet_disconnect_name(KelNet_Disconnect reason) {
    static constexpr const char* NAMES[] = {"left",       "rejected",     "late_version",
                                            "send_queue", "unregistered", "before_upgrade"};
    static_assert(std::size(NAMES) == static_cast<size_t>(KelNet_Disconnect::count));
    return NAMES[static_cast<size_t>(reason)];
}

struct KelNet_TransportStats {
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    std::array<uint64_t, static_cast<size_t>(KelNet_Disconnect::count)> disconnects{};

    void count_disconnect(KelNet_Disconnect reason) { ++disconnects[static_cast<size_t>(reason)]; }
};
