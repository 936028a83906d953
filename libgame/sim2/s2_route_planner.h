// Routes for computer players, answered a few per tick: a route search costs about as much as
// the rest of a busy tick, so requests wait in a queue and the world serves a fixed number of
// them before every step, oldest first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kavel/kv_types.h"

class Sim_RoutePlanner {
public:
    static constexpr int ROUTES_PER_TICK = 2;
    // A start pressed against an obstacle can lie inside its grown outline: the search is tried
    // again from points this far away.
    static constexpr float NUDGE_DISTANCE = 20.0f;

    // Queues a route for `requester`, replacing one it still waits for.
    void request(uint16_t requester, kv_vec2 from, kv_vec2 to);
    void cancel(uint16_t requester);
    // Answers up to `budget` requests.
    void serve(int budget = ROUTES_PER_TICK);
    // The answer, once: the route's points (empty when the goal cannot be reached), or nothing
    // while the request waits or when there was none.
    std::optional<std::vector<kv_vec2>> take(uint16_t requester);
    void clear();

    // Without a navigation graph (no map) every goal is taken as reachable in a straight line.
    static std::vector<kv_vec2> find_route(kv_vec2 from, kv_vec2 to);

private:
    struct Request {
        kv_vec2 from;
        kv_vec2 to;
    };
    std::deque<uint16_t> _order;
    std::unordered_map<uint16_t, Request> _requests;
    std::unordered_map<uint16_t, std::vector<kv_vec2>> _answers;
};
