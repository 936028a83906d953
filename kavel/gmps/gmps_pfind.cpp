#include "kavel/gmps/gmps_pfind.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <queue>

#include "kavel/kv_msg.h"
#include "kavel/kv_polygon.h"

namespace {

using pf_point = gmps_pf_point;

constexpr size_t MAX_OUTLINE_POINTS = 256;
constexpr int NONE = -1;

int64_t cross(pf_point u, pf_point v) {
    return static_cast<int64_t>(u.x) * v.y - static_cast<int64_t>(u.y) * v.x;
}
pf_point sub(pf_point a, pf_point b) { return {a.x - b.x, a.y - b.y}; }
pf_point add(pf_point a, pf_point b) { return {a.x + b.x, a.y + b.y}; }

pf_point to_pf(kv_vec2 v) {
    return {static_cast<int32_t>(std::lroundf(v.x * 10.0f)), static_cast<int32_t>(std::lroundf(v.y * 10.0f))};
}
kv_vec2 to_world(pf_point p) { return {static_cast<float>(p.x) / 10.0f, static_cast<float>(p.y) / 10.0f}; }

double distance(pf_point a, pf_point b) {
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// The two vertices at which lines from a point touch a polygon without crossing it: `ccw` is
// the counter-clockwise-most as seen from the point, `cw` the clockwise-most. Both are the
// same vertex when the point is that vertex, and NONE when it is inside or on an edge.
struct Tangents {
    int ccw = NONE;
    int cw = NONE;
};

// A convex polygon, counter-clockwise when y points up.
struct ConvexPolygon {
    std::vector<pf_point> v;

    int size() const { return static_cast<int>(v.size()); }
    const pf_point& at(int i) const { return v[static_cast<size_t>((i % size() + size()) % size())]; }

    // Strictly inside: points on the border are not.
    bool contains_strictly(pf_point p) const {
        for (int i = 0; i < size(); ++i)
            if (cross(sub(at(i + 1), at(i)), sub(p, at(i))) <= 0) return false;
        return true;
    }

    // An edge faces a point that lies strictly on its outer side. A point on the line of an
    // edge does not face it, which makes the farther end of that edge the tangent vertex.
    bool edge_faces(int i, pf_point p) const { return cross(sub(at(i + 1), at(i)), sub(p, at(i))) < 0; }

    // One pass over the edges: this runs for every polygon from every graph vertex.
    Tangents tangents_from(pf_point p) const {
        Tangents t;
        const size_t n = v.size();
        bool before = cross(sub(v[0], v[n - 1]), sub(p, v[n - 1])) < 0;
        for (size_t i = 0; i < n; ++i) {
            if (v[i] == p) return {static_cast<int>(i), static_cast<int>(i)};
            const pf_point& next = v[i + 1 == n ? 0 : i + 1];
            const bool after = cross(sub(next, v[i]), sub(p, v[i])) < 0;
            if (!before && after) t.ccw = static_cast<int>(i);
            if (before && !after) t.cw = static_cast<int>(i);
            before = after;
        }
        if (t.ccw == NONE || t.cw == NONE) return {};
        return t;
    }

    // The segment from vertex g towards p leaves the polygon at g without entering it.
    bool leaves_at(int g, pf_point p) const {
        const pf_point d = sub(p, at(g));
        const int64_t a = cross(d, sub(at(g - 1), at(g)));
        const int64_t b = cross(d, sub(at(g + 1), at(g)));
        return (a >= 0 && b >= 0) || (a <= 0 && b <= 0);
    }

    // Whether the segment a-b passes through the interior; `t` are the tangents seen from a.
    bool blocks(pf_point a, pf_point b, const Tangents& t) const {
        const pf_point d = sub(b, a);
        if (t.ccw == NONE) {
            // a lies inside or on an edge: blocked when d points strictly into the interior.
            if (contains_strictly(a)) return true;
            for (int i = 0; i < size(); ++i) {
                const pf_point e = sub(at(i + 1), at(i));
                if (cross(e, sub(a, at(i))) == 0) return cross(e, d) > 0;
            }
            return false;
        }
        if (t.ccw == t.cw) {
            // a is a corner: blocked when d points strictly into the corner.
            return cross(sub(at(t.ccw - 1), a), d) < 0 && cross(d, sub(at(t.ccw + 1), a)) < 0;
        }
        const pf_point p1 = at(t.ccw);
        const pf_point p2 = at(t.cw);
        return cross(sub(p2, p1), sub(b, p1)) > 0 && cross(sub(p1, a), d) < 0 && cross(d, sub(p2, a)) < 0;
    }
};

// A convex polygon from the three corners of a triangle; none when they are collinear or
// coincide after rounding to pathfinding units (such a sliver has no inside to avoid).
bool make_triangle(pf_point a, pf_point b, pf_point c, ConvexPolygon& out) {
    const int64_t turn = cross(sub(b, a), sub(c, a));
    if (turn == 0) return false;
    out.v = turn > 0 ? std::vector<pf_point>{a, b, c} : std::vector<pf_point>{a, c, b};
    return true;
}

// Minkowski sum of a convex polygon and the square from (-a, -a) to (a, a), merging edges
// in angle order from the lowest vertex by x, then by y.
ConvexPolygon grow(const ConvexPolygon& poly, int32_t a) {
    if (a == 0) return poly;
    const int n = poly.size();
    int start = 0;
    for (int i = 1; i < n; ++i)
        if (poly.at(i) < poly.at(start)) start = i;
    const pf_point square_edges[4] = {{2 * a, 0}, {0, 2 * a}, {-2 * a, 0}, {0, -2 * a}};

    ConvexPolygon out;
    pf_point current = add(poly.at(start), {-a, -a});
    int taken_edges = 0;
    int taken_square = 0;
    while (taken_edges < n || taken_square < 4) {
        out.v.push_back(current);
        const pf_point e = taken_edges < n ? sub(poly.at(start + taken_edges + 1), poly.at(start + taken_edges))
                                           : pf_point{};
        const pf_point q = taken_square < 4 ? square_edges[taken_square] : pf_point{};
        int64_t turn = cross(e, q);
        if (taken_edges == n) turn = -1;
        if (taken_square == 4) turn = 1;
        if (turn > 0) {
            current = add(current, e);
            ++taken_edges;
        } else if (turn < 0) {
            current = add(current, q);
            ++taken_square;
        } else {
            current = add(current, add(e, q));
            ++taken_edges;
            ++taken_square;
        }
    }
    return out;
}

struct Edge {
    int to;
    double length;
};

// An axis-aligned bounding box: a segment or point that stays out of a polygon's box cannot
// enter the polygon's interior, which spares the exact test for most pairs.
struct Box {
    pf_point lo, hi;

    static Box of(const std::vector<pf_point>& points) {
        Box b{points.front(), points.front()};
        for (const pf_point& p : points) {
            b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y)};
            b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y)};
        }
        return b;
    }
    // Whether the segment's box overlaps this box's interior.
    bool meets_segment(pf_point a, pf_point b) const {
        return std::max(a.x, b.x) > lo.x && std::min(a.x, b.x) < hi.x && std::max(a.y, b.y) > lo.y &&
               std::min(a.y, b.y) < hi.y;
    }
};

// A uniform grid over the obstacles' boxes. A segment is tested against the polygons of the
// cells it passes, in order from its start, so that the usual blocked segment stops at the first
// obstacle near its start instead of trying every obstacle of the map.
class ObstacleGrid {
public:
    void build(const std::vector<Box>& boxes) {
        *this = ObstacleGrid();
        _stamps.assign(boxes.size(), 0);
        if (boxes.empty()) return;
        _lo = boxes.front().lo;
        pf_point hi = boxes.front().hi;
        for (const Box& b : boxes) {
            _lo = {std::min(_lo.x, b.lo.x), std::min(_lo.y, b.lo.y)};
            hi = {std::max(hi.x, b.hi.x), std::max(hi.y, b.hi.y)};
        }
        // About one cell per obstacle.
        const auto side = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(boxes.size()))));
        const int64_t extent = std::max<int64_t>(static_cast<int64_t>(hi.x) - _lo.x, static_cast<int64_t>(hi.y) - _lo.y);
        _cell = std::max<int64_t>(1, extent / side + 1);
        _cols = static_cast<int>((static_cast<int64_t>(hi.x) - _lo.x) / _cell + 1);
        _rows = static_cast<int>((static_cast<int64_t>(hi.y) - _lo.y) / _cell + 1);
        _cells.assign(static_cast<size_t>(_cols) * static_cast<size_t>(_rows), {});
        for (size_t k = 0; k < boxes.size(); ++k)
            for (int r = row(boxes[k].lo.y); r <= row(boxes[k].hi.y); ++r)
                for (int c = col(boxes[k].lo.x); c <= col(boxes[k].hi.x); ++c)
                    _cells[static_cast<size_t>(r * _cols + c)].push_back(static_cast<int>(k));
    }

    // Calls `hit(k)` once for every polygon whose cells the segment a-b passes, nearest cells
    // first, until it answers true; the answer is whether one did.
    template <typename Hit>
    bool any_on_segment(pf_point a, pf_point b, Hit&& hit) const {
        if (_cells.empty()) return false;
        // After the counter wraps, old marks could pass for this segment's: clear them.
        if (++_stamp == 0) {
            std::fill(_stamps.begin(), _stamps.end(), 0);
            _stamp = 1;
        }
        const int c0 = col(a.x), c1 = col(b.x);
        const int step = c1 >= c0 ? 1 : -1;
        for (int c = c0;; c += step) {
            // The part of the segment inside this column, as a range of y from the a side.
            double ya = a.y, yb = b.y;
            if (a.x != b.x) {
                const double left = static_cast<double>(_lo.x) + static_cast<double>(c) * static_cast<double>(_cell);
                const double strip_lo = c == 0 ? -INFINITY : left;
                const double strip_hi = c == _cols - 1 ? INFINITY : left + static_cast<double>(_cell);
                const double xa = std::clamp(static_cast<double>(a.x), strip_lo, strip_hi);
                const double xb = std::clamp(static_cast<double>(b.x), strip_lo, strip_hi);
                const double slope = (static_cast<double>(b.y) - a.y) / (static_cast<double>(b.x) - a.x);
                ya = a.y + (xa - a.x) * slope;
                yb = a.y + (xb - a.x) * slope;
            }
            // One unit either way keeps the rounding on the safe side.
            const int r0 = row_of(ya < yb ? ya - 1 : ya + 1), r1 = row_of(ya < yb ? yb + 1 : yb - 1);
            const int row_step = r1 >= r0 ? 1 : -1;
            for (int r = r0;; r += row_step) {
                for (int k : _cells[static_cast<size_t>(r * _cols + c)]) {
                    if (_stamps[static_cast<size_t>(k)] == _stamp) continue;
                    _stamps[static_cast<size_t>(k)] = _stamp;
                    if (hit(k)) return true;
                }
                if (r == r1) break;
            }
            if (c == c1) break;
        }
        return false;
    }

private:
    int col(int32_t x) const { return index(static_cast<double>(x) - _lo.x, _cols); }
    int row(int32_t y) const { return index(static_cast<double>(y) - _lo.y, _rows); }
    int row_of(double y) const { return index(y - _lo.y, _rows); }
    int index(double offset, int count) const {
        return static_cast<int>(std::clamp(std::floor(offset / static_cast<double>(_cell)), 0.0, static_cast<double>(count - 1)));
    }

    pf_point _lo;
    int64_t _cell = 1;
    int _cols = 0, _rows = 0;
    std::vector<std::vector<int>> _cells;
    // Polygons already tried for the current segment.
    mutable std::vector<uint32_t> _stamps;
    mutable uint32_t _stamp = 0;
};

struct Graph {
    std::vector<ConvexPolygon> grown;
    std::vector<Box> boxes;  // one per grown polygon
    ObstacleGrid grid;
    std::vector<std::vector<bool>> blocked;
    std::vector<pf_point> nodes;
    std::map<pf_point, int> node_of_point;
    std::vector<int> free_ids;
    std::vector<std::vector<Edge>> adjacency;
    std::vector<int> query_nodes;
    size_t nodes_in_use = 0;

    int new_node(pf_point p) {
        int id;
        if (!free_ids.empty()) {
            id = free_ids.back();
            free_ids.pop_back();
            nodes[static_cast<size_t>(id)] = p;
        } else {
            id = static_cast<int>(nodes.size());
            nodes.push_back(p);
            adjacency.emplace_back();
        }
        ++nodes_in_use;
        return id;
    }

    int node_at(pf_point p) {
        auto it = node_of_point.find(p);
        if (it != node_of_point.end()) return it->second;
        const int id = new_node(p);
        node_of_point.emplace(p, id);
        return id;
    }

    void link(int a, int b, double length) {
        adjacency[static_cast<size_t>(a)].push_back({b, length});
        adjacency[static_cast<size_t>(b)].push_back({a, length});
    }

    void add_edge(pf_point a, pf_point b) {
        const int na = node_at(a);
        const int nb = node_at(b);
        link(na, nb, distance(a, b));
    }

    // Query nodes are never looked up in the point map, so a query point on an obstacle corner
    // is a node of its own: removing it later leaves the corner's node and edges untouched.
    void remove_query_nodes() {
        for (int id : query_nodes) {
            for (const Edge& e : adjacency[static_cast<size_t>(id)])
                std::erase_if(adjacency[static_cast<size_t>(e.to)], [id](const Edge& x) { return x.to == id; });
            adjacency[static_cast<size_t>(id)].clear();
            free_ids.push_back(id);
            --nodes_in_use;
        }
        query_nodes.clear();
    }

    bool strictly_inside_any(pf_point p) const {
        return grid.any_on_segment(p, p, [&](int k) { return inside(k, p); });
    }

    bool inside(int k, pf_point p) const {
        return boxes[static_cast<size_t>(k)].meets_segment(p, p) && grown[static_cast<size_t>(k)].contains_strictly(p);
    }

    std::vector<Tangents> tangents_from(pf_point p) const {
        std::vector<Tangents> t;
        t.reserve(grown.size());
        for (const ConvexPolygon& g : grown) t.push_back(g.tangents_from(p));
        return t;
    }

    bool segment_free(pf_point a, pf_point b, const std::vector<Tangents>& tangents_from_a) const {
        return !grid.any_on_segment(a, b, [&](int k) {
            const auto i = static_cast<size_t>(k);
            return boxes[i].meets_segment(a, b) && grown[i].blocks(a, b, tangents_from_a[i]);
        });
    }
};

struct PathfindState {
    std::vector<ConvexPolygon> obstacles;
    Graph graph;
};
PathfindState g_pf;
bool _pfind_built = false;

void connect_query_point(Graph& graph, int node, pf_point p, const std::vector<int>& later_nodes,
                         const std::vector<pf_point>& later_points) {
    const std::vector<Tangents> tangents = graph.tangents_from(p);
    for (size_t i = 0; i < later_points.size(); ++i)
        if (graph.segment_free(p, later_points[i], tangents))
            graph.link(node, later_nodes[i], distance(p, later_points[i]));

    // A query point that coincides with a corner joins that corner's node.
    auto corner = graph.node_of_point.find(p);
    if (corner != graph.node_of_point.end()) graph.link(node, corner->second, 0.0);

    for (size_t k = 0; k < graph.grown.size(); ++k) {
        const Tangents& t = tangents[k];
        if (t.ccw == NONE || t.ccw == t.cw) continue;
        for (int vertex : {t.ccw, t.cw}) {
            if (graph.blocked[k][static_cast<size_t>(vertex)]) continue;
            const pf_point target = graph.grown[k].at(vertex);
            if (!graph.segment_free(p, target, tangents)) continue;
            graph.link(node, graph.node_at(target), distance(p, target));
        }
    }
}

std::vector<int> a_star(const Graph& graph, int start, int goal) {
    const size_t n = graph.nodes.size();
    std::vector<double> g(n, -1.0);
    std::vector<int> predecessor(n, NONE);
    std::vector<bool> closed(n, false);
    const pf_point target = graph.nodes[static_cast<size_t>(goal)];

    // Smallest f first; among equal f the larger node id first.
    using entry = std::pair<double, int>;
    auto later = [](const entry& a, const entry& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    };
    std::priority_queue<entry, std::vector<entry>, decltype(later)> open(later);
    g[static_cast<size_t>(start)] = 0.0;
    open.push({distance(graph.nodes[static_cast<size_t>(start)], target), start});
    while (!open.empty()) {
        const int node = open.top().second;
        open.pop();
        if (closed[static_cast<size_t>(node)]) continue;
        closed[static_cast<size_t>(node)] = true;
        if (node == goal) break;
        const double g_node = g[static_cast<size_t>(node)];
        for (const Edge& e : graph.adjacency[static_cast<size_t>(node)]) {
            double& g_next = g[static_cast<size_t>(e.to)];
            if (g_next < 0 || g_next > g_node + e.length) {
                g_next = g_node + e.length;
                open.push({g_next + distance(graph.nodes[static_cast<size_t>(e.to)], target), e.to});
                predecessor[static_cast<size_t>(e.to)] = node;
            }
        }
    }
    return predecessor;
}

}  // namespace

void gmps_pfind_clear() {
    g_pf.obstacles.clear();
    g_pf.graph = Graph();
    _pfind_built = false;
}

bool gmps_pfind_add_convex_obstacle(const std::vector<kv_vec2>& points, kv_vec2 position, float angle,
                                    kv_vec2 scale) {
    if (points.size() < 3 || points.size() > MAX_OUTLINE_POINTS) return false;

    const float theta = static_cast<float>(static_cast<double>(angle) * 0.01745329277777778);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    std::vector<kv_vec2> placed;
    placed.reserve(points.size());
    for (const kv_vec2& p : points) {
        const float a = p.x * scale.x;
        const float b = p.y * scale.y;
        placed.push_back({a * c - b * s + position.x, a * s + b * c + position.y});
    }
    double winding = 0.0;
    for (size_t i = 0; i < placed.size(); ++i) {
        const kv_vec2& p = placed[i];
        const kv_vec2& q = placed[(i + 1) % placed.size()];
        winding += static_cast<double>(p.x) * q.y - static_cast<double>(p.y) * q.x;
    }
    if (winding < 0) std::reverse(placed.begin(), placed.end());

    // Three points on one line still come back as one (flat) triangle; an outline that gives
    // no triangle with an inside adds nothing and is refused like one that cannot be triangulated.
    const kv_TriPolygon tri = kv_triangulate_polygon(placed);
    std::vector<ConvexPolygon> added;
    for (const auto& t : tri.triangles) {
        ConvexPolygon poly;
        if (make_triangle(to_pf(tri.points[static_cast<size_t>(t[0])]), to_pf(tri.points[static_cast<size_t>(t[1])]),
                          to_pf(tri.points[static_cast<size_t>(t[2])]), poly))
            added.push_back(std::move(poly));
    }
    if (added.empty()) return false;
    g_pf.obstacles.insert(g_pf.obstacles.end(), added.begin(), added.end());
    _pfind_built = false;
    return true;
}

void gmps_pfind_build(float clearance) {
    Graph& graph = g_pf.graph;
    graph = Graph();
    const int32_t a = static_cast<int32_t>(std::lroundf(std::max(0.0f, clearance) * 10.0f));
    for (const ConvexPolygon& obstacle : g_pf.obstacles) {
        ConvexPolygon grown = grow(obstacle, a);
        if (grown.size() > 0) graph.grown.push_back(std::move(grown));
    }
    for (const ConvexPolygon& g : graph.grown) graph.boxes.push_back(Box::of(g.v));
    graph.grid.build(graph.boxes);

    const size_t count = graph.grown.size();
    graph.blocked.resize(count);
    for (size_t j = 0; j < count; ++j) {
        const ConvexPolygon& pj = graph.grown[j];
        graph.blocked[j].assign(static_cast<size_t>(pj.size()), false);
        for (int i = 0; i < pj.size(); ++i)
            graph.blocked[j][static_cast<size_t>(i)] = graph.grid.any_on_segment(pj.at(i), pj.at(i), [&](int k) {
                return static_cast<size_t>(k) != j && graph.inside(k, pj.at(i));
            });
    }

    for (size_t j = 0; j < count; ++j) {
        const ConvexPolygon& pj = graph.grown[j];
        for (int i = 0; i < pj.size(); ++i) {
            if (graph.blocked[j][static_cast<size_t>(i)]) continue;
            const pf_point g = pj.at(i);
            const std::vector<Tangents> tangents = graph.tangents_from(g);

            const int next = (i + 1) % pj.size();
            if (!graph.blocked[j][static_cast<size_t>(next)] && graph.segment_free(g, pj.at(next), tangents))
                graph.add_edge(g, pj.at(next));

            // A polygon that has g as a corner of its own needs no tangent edge: the shared
            // point is one node, which that polygon's border edges reach.
            for (size_t k = j + 1; k < count; ++k) {
                const Tangents& t = tangents[k];
                if (t.ccw == NONE || t.ccw == t.cw) continue;
                for (int vertex : {t.ccw, t.cw}) {
                    const pf_point target = graph.grown[k].at(vertex);
                    if (!pj.leaves_at(i, target)) continue;
                    if (graph.blocked[k][static_cast<size_t>(vertex)]) continue;
                    if (!graph.segment_free(g, target, tangents)) continue;
                    graph.add_edge(g, target);
                }
            }
        }
    }
    _pfind_built = true;
}

std::vector<kv_vec2> gmps_pfind_get_path(kv_vec2 from, kv_vec2 to) {
    std::vector<kv_vec2> ret;
    KV_FAIL_COND_TRUE_V(!_pfind_built, ret);
    const pf_point f = to_pf(from);
    const pf_point t = to_pf(to);
    if (f == t) return {from};

    Graph& graph = g_pf.graph;
    graph.remove_query_nodes();
    const pf_point query[2] = {f, t};
    int node[2];
    bool blocked[2];
    for (int i = 0; i < 2; ++i) {
        node[i] = graph.new_node(query[i]);
        graph.query_nodes.push_back(node[i]);
        blocked[i] = graph.strictly_inside_any(query[i]);
    }
    for (int i = 0; i < 2; ++i) {
        if (blocked[i]) continue;
        std::vector<int> later_nodes;
        std::vector<pf_point> later_points;
        for (int j = i + 1; j < 2; ++j) {
            if (blocked[j]) continue;
            later_nodes.push_back(node[j]);
            later_points.push_back(query[j]);
        }
        connect_query_point(graph, node[i], query[i], later_nodes, later_points);
    }

    const std::vector<int> predecessor = a_star(graph, node[0], node[1]);
    if (predecessor[static_cast<size_t>(node[1])] == NONE) return ret;
    for (int n = node[1]; n != NONE; n = predecessor[static_cast<size_t>(n)])
        ret.push_back(to_world(graph.nodes[static_cast<size_t>(n)]));
    std::reverse(ret.begin(), ret.end());
    ret.front() = from;
    if (ret.size() >= 2) ret.back() = to;
    return ret;
}

std::vector<std::vector<gmps_pf_point>> gmps_pfind_get_obstacles() {
    std::vector<std::vector<gmps_pf_point>> out;
    for (const ConvexPolygon& p : g_pf.obstacles) out.push_back(p.v);
    return out;
}

std::vector<std::vector<gmps_pf_point>> gmps_pfind_get_grown_obstacles() {
    std::vector<std::vector<gmps_pf_point>> out;
    for (const ConvexPolygon& p : g_pf.graph.grown) out.push_back(p.v);
    return out;
}

bool gmps_pfind_is_built() { return _pfind_built; }

size_t gmps_pfind_node_count() { return g_pf.graph.nodes_in_use; }
