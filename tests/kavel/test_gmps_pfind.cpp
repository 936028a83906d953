#include <cmath>

#include <gtest/gtest.h>

#include "kavel/gmps/gmps_pfind.h"
#include "tests/support/test_env.h"

namespace {

std::vector<kv_vec2> square(float x0, float y0, float x1, float y1) {
    // Counter-clockwise when y points up.
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

double path_length(const std::vector<kv_vec2>& path) {
    double len = 0;
    for (size_t i = 1; i < path.size(); ++i) len += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
    return len;
}

class PfindTest : public ::testing::Test {
protected:
    void SetUp() override { gmps_pfind_clear(); }
};

}  // namespace

TEST_F(PfindTest, RouteBeforeBuildIsReported) {
    using namespace std::string_literals;
    std::vector<kv_vec2> path{{1, 1}};
    const std::string out = kd_capture([&] { path = gmps_pfind_get_path({0, 0}, {5, 5}); });
    EXPECT_TRUE(path.empty());
    EXPECT_NE(out.find("\tgmps_pfind_get_path(): Function failed! [COND_TRUE: !_pfind_built]"s + '\0' +
                       " (Returning 'ret')\n"),
              std::string::npos);
    // Adding an obstacle after a build clears the built flag again.
    gmps_pfind_build(8);
    EXPECT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 1, 1), {0, 0}, 0, {1, 1}));
    EXPECT_NE(kd_capture([] { gmps_pfind_get_path({0, 0}, {5, 5}); }).find("!_pfind_built"), std::string::npos);
}

TEST_F(PfindTest, SamePointAfterRoundingGivesTheStartAlone) {
    gmps_pfind_build(8);
    const auto path = gmps_pfind_get_path({1.02f, 5}, {0.98f, 5});
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0], (kv_vec2{1.02f, 5}));
}

TEST_F(PfindTest, OutlineSizeLimitsAndWinding) {
    std::vector<kv_vec2> ring;
    for (int i = 0; i < 257; ++i) {
        const float a = static_cast<float>(i) * 6.2831853f / 257.0f;
        ring.push_back({100 * std::cos(a), 100 * std::sin(a)});
    }
    EXPECT_FALSE(gmps_pfind_add_convex_obstacle(ring, {0, 0}, 0, {1, 1}));
    ring.pop_back();
    ring.clear();
    for (int i = 0; i < 256; ++i) {
        const float a = static_cast<float>(i) * 6.2831853f / 256.0f;
        ring.push_back({100 * std::cos(a), 100 * std::sin(a)});
    }
    EXPECT_TRUE(gmps_pfind_add_convex_obstacle(ring, {0, 0}, 0, {1, 1}));
    EXPECT_FALSE(gmps_pfind_add_convex_obstacle({{0, 0}, {1, 1}}, {0, 0}, 0, {1, 1}));
    EXPECT_FALSE(gmps_pfind_add_convex_obstacle({{0, 0}, {1, 1}, {2, 2}}, {0, 0}, 0, {1, 1}));  // on one line

    gmps_pfind_clear();
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 10, 10), {5, 5}, 30, {1, 1}));
    const auto ccw = gmps_pfind_get_obstacles();
    gmps_pfind_clear();
    std::vector<kv_vec2> cw = square(0, 0, 10, 10);
    std::reverse(cw.begin(), cw.end());
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(cw, {5, 5}, 30, {1, 1}));
    const auto from_cw = gmps_pfind_get_obstacles();
    // The same area is covered: compare the sets of triangle corners.
    auto corners = [](const std::vector<std::vector<gmps_pf_point>>& polys) {
        std::vector<gmps_pf_point> all;
        for (const auto& p : polys) all.insert(all.end(), p.begin(), p.end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        return all;
    };
    EXPECT_EQ(ccw.size(), 2u);
    EXPECT_EQ(from_cw.size(), 2u);
    EXPECT_EQ(corners(ccw), corners(from_cw));
}

TEST_F(PfindTest, SquareObstacleGrowsAndIsWalkedAround) {
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 10, 10), {0, 0}, 0, {1, 1}));
    gmps_pfind_build(8);
    // Two triangles grown by an 80-unit square cover exactly (-80,-80)..(180,180).
    for (const auto& g : gmps_pfind_get_grown_obstacles()) {
        for (const gmps_pf_point& p : g) {
            EXPECT_GE(p.x, -80);
            EXPECT_LE(p.x, 180);
            EXPECT_GE(p.y, -80);
            EXPECT_LE(p.y, 180);
        }
    }
    const auto path = gmps_pfind_get_path({-20, 5}, {30, 5});
    ASSERT_EQ(path.size(), 4u);
    EXPECT_EQ(path.front(), (kv_vec2{-20, 5}));
    EXPECT_EQ(path.back(), (kv_vec2{30, 5}));
    const bool below = path[1] == kv_vec2{-8, -8} && path[2] == kv_vec2{18, -8};
    const bool above = path[1] == kv_vec2{-8, 18} && path[2] == kv_vec2{18, 18};
    EXPECT_TRUE(below || above) << path[1].x << "," << path[1].y << " " << path[2].x << "," << path[2].y;

    // A clear line of sight is a straight route; repeated requests replace the query nodes.
    const size_t nodes = gmps_pfind_node_count();
    const auto straight = gmps_pfind_get_path({-20, -20}, {40, -20});
    EXPECT_EQ(straight, (std::vector<kv_vec2>{{-20, -20}, {40, -20}}));
    EXPECT_EQ(gmps_pfind_node_count(), nodes);
}

TEST_F(PfindTest, NegativeClearanceUsesObstaclesAsTheyAre) {
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 10, 10), {0, 0}, 0, {1, 1}));
    gmps_pfind_build(-3);
    const auto path = gmps_pfind_get_path({-2, 5}, {12, 5});
    ASSERT_EQ(path.size(), 4u);
    const bool below = path[1] == kv_vec2{0, 0} && path[2] == kv_vec2{10, 0};
    const bool above = path[1] == kv_vec2{0, 10} && path[2] == kv_vec2{10, 10};
    EXPECT_TRUE(below || above);
}

TEST_F(PfindTest, StartInsideOrEnclosedHasNoRoute) {
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 10, 10), {0, 0}, 0, {1, 1}));
    gmps_pfind_build(8);
    EXPECT_TRUE(gmps_pfind_get_path({5, 5}, {30, 5}).empty());
    EXPECT_TRUE(gmps_pfind_get_path({30, 5}, {5, 5}).empty());

    // A ring of four walls with a closed room inside.
    gmps_pfind_clear();
    for (const auto& wall : {square(-50, -50, 50, -40), square(-50, 40, 50, 50), square(-50, -50, -40, 50),
                             square(40, -50, 50, 50)})
        ASSERT_TRUE(gmps_pfind_add_convex_obstacle(wall, {0, 0}, 0, {1, 1}));
    gmps_pfind_build(2);
    EXPECT_TRUE(gmps_pfind_get_path({0, 0}, {100, 0}).empty());
    EXPECT_FALSE(gmps_pfind_get_path({100, 0}, {0, 100}).empty());
}

TEST_F(PfindTest, ConcaveWallIsNavigatedWithoutCuttingCorners) {
    // An L-shaped wall: the route from inside the corner of the L to behind it goes round it.
    const std::vector<kv_vec2> l_shape = {{0, 0}, {100, 0}, {100, 10}, {10, 10}, {10, 100}, {0, 100}};
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(l_shape, {0, 0}, 0, {1, 1}));
    gmps_pfind_build(2);
    const auto path = gmps_pfind_get_path({50, 50}, {-20, -20});
    ASSERT_GE(path.size(), 3u);
    // Around either end of the L: longer than the straight line, and no part of it inside the wall.
    EXPECT_GT(path_length(path), std::hypot(70.0, 70.0));
    auto inside_wall = [](float x, float y) {
        return (x > 0.5f && x < 99.5f && y > 0.5f && y < 9.5f) || (x > 0.5f && x < 9.5f && y > 0.5f && y < 99.5f);
    };
    for (size_t i = 1; i < path.size(); ++i)
        for (int k = 0; k <= 100; ++k) {
            const float t = static_cast<float>(k) / 100.0f;
            const float x = path[i - 1].x + (path[i].x - path[i - 1].x) * t;
            const float y = path[i - 1].y + (path[i].y - path[i - 1].y) * t;
            EXPECT_FALSE(inside_wall(x, y)) << x << "," << y;
        }
}

TEST_F(PfindTest, QueryPointOnACornerIsANodeOfItsOwn) {
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 10, 10), {0, 0}, 0, {1, 1}));
    gmps_pfind_build(8);
    // (-8, -8) is a corner of the grown square: starting there still reaches the far side,
    // and the next request leaves the corner's node in place.
    const auto from_corner = gmps_pfind_get_path({-8, -8}, {30, 5});
    ASSERT_GE(from_corner.size(), 2u);
    EXPECT_EQ(from_corner.front(), (kv_vec2{-8, -8}));
    const auto again = gmps_pfind_get_path({-20, 5}, {30, 5});
    EXPECT_EQ(again.size(), 4u);
}

// Scattered obstacles of many sizes, some far outside the others' area and some overlapping:
// no route ever passes through a grown obstacle, and open ground is always crossed. The graph
// and the route queries only try the obstacles near a segment, so a missed one would show here.
TEST_F(PfindTest, RoutesAmongScatteredObstaclesNeverCutThroughOne) {
    uint32_t seed = 12345;
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < 150; ++i) {
        const float x = next(-2000, 2000), y = next(-1500, 1500), w = next(5, i % 10 == 0 ? 900 : 120);
        const float h = next(5, 120);
        if (i % 3 == 0) ASSERT_TRUE(gmps_pfind_add_convex_obstacle({{0, 0}, {w, 0}, {w * 0.3f, h}}, {x, y}, next(0, 360), {1, 1}));
        else ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, w, h), {x, y}, next(0, 360), {1, 1}));
    }
    ASSERT_TRUE(gmps_pfind_add_convex_obstacle(square(0, 0, 40, 40), {9000, 9000}, 0, {1, 1}));
    gmps_pfind_build(12);
    const auto grown = gmps_pfind_get_grown_obstacles();

    // Strictly inside by more than a rounding unit: a route may run along an edge or touch a corner.
    auto deep_inside = [&](double px, double py) {
        for (const auto& g : grown) {
            bool in = true;
            for (size_t i = 0; i < g.size() && in; ++i) {
                const gmps_pf_point a = g[i], b = g[(i + 1) % g.size()];
                const double c = static_cast<double>(b.x - a.x) * (py - a.y) - static_cast<double>(b.y - a.y) * (px - a.x);
                in = c > 2.0 * std::hypot(b.x - a.x, b.y - a.y);
            }
            if (in) return true;
        }
        return false;
    };
    int routes = 0;
    for (int q = 0; q < 60; ++q) {
        const kv_vec2 from{next(-2200, 2200), next(-1700, 1700)}, to{next(-2200, 2200), next(-1700, 1700)};
        if (deep_inside(from.x * 10, from.y * 10) || deep_inside(to.x * 10, to.y * 10)) continue;
        const auto path = gmps_pfind_get_path(from, to);
        if (path.empty()) continue;
        ++routes;
        for (size_t i = 1; i < path.size(); ++i) {
            const kv_vec2 a = path[i - 1], b = path[i];
            const int samples = static_cast<int>(std::hypot(b.x - a.x, b.y - a.y)) + 1;
            for (int s = 0; s <= samples; ++s) {
                const double t = static_cast<double>(s) / samples;
                ASSERT_FALSE(deep_inside((a.x + (b.x - a.x) * t) * 10, (a.y + (b.y - a.y) * t) * 10))
                    << "query " << q << ", leg " << i << " from " << a.x << "," << a.y << " to " << b.x << "," << b.y;
            }
        }
    }
    EXPECT_GT(routes, 30);
    // Beyond the scattered area, open ground is one straight leg.
    EXPECT_EQ(gmps_pfind_get_path({5000, 5000}, {8000, 8500}).size(), 2u);
}
