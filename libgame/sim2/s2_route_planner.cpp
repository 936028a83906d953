/*
 * Keeps one pending request per requester, the order requesters first asked in, and finished
 * routes until taken; serve answers from the front of that order, and a new request or a cancel
 * discards any answer not yet taken.
 */
#include "libgame/sim2/s2_route_planner.h"

#include <algorithm>

#include "kavel/gmps/gmps_pfind.h"

void Sim_RoutePlanner::request(uint16_t requester, kv_vec2 from, kv_vec2 to) {
    _answers.erase(requester);
    // A requester already waiting keeps its place and only has its endpoints replaced.
    if (!_requests.count(requester)) _order.push_back(requester);
    _requests[requester] = {from, to};
}

void Sim_RoutePlanner::cancel(uint16_t requester) {
    _requests.erase(requester);
    _answers.erase(requester);
    std::erase(_order, requester);
}

void Sim_RoutePlanner::serve(int budget) {
    for (; budget > 0 && !_order.empty(); --budget) {
        const uint16_t requester = _order.front();
        _order.pop_front();
        const auto it = _requests.find(requester);
        // An order entry with no request left still uses one unit of budget.
        if (it == _requests.end()) continue;
        _answers[requester] = find_route(it->second.from, it->second.to);
        _requests.erase(it);
    }
}

std::optional<std::vector<kv_vec2>> Sim_RoutePlanner::take(uint16_t requester) {
    const auto it = _answers.find(requester);
    if (it == _answers.end()) return std::nullopt;
    std::vector<kv_vec2> route = std::move(it->second);
    _answers.erase(it);
    return route;
}

void Sim_RoutePlanner::clear() {
    _order.clear();
    _requests.clear();
    _answers.clear();
}

std::vector<kv_vec2> Sim_RoutePlanner::find_route(kv_vec2 from, kv_vec2 to) {
    if (!gmps_pfind_is_built()) return {from, to};
    std::vector<kv_vec2> route = gmps_pfind_get_path(from, to);
    if (!route.empty()) return route;
    constexpr float D = NUDGE_DISTANCE;
    for (const kv_vec2 nudge : {kv_vec2{D, D}, kv_vec2{-D, D}, kv_vec2{D, -D}, kv_vec2{-D, -D}}) {
        route = gmps_pfind_get_path(from + nudge, to);
        if (route.empty()) continue;
        // A route found from a start nudged diagonally by NUDGE_DISTANCE on each axis still begins
        // at the true start; when all four nudges fail the result is empty.
        route.insert(route.begin(), from);
        return route;
    }
    return {};
}
