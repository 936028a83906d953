// The tree's fixed step (two process passes) over 1,000 to 100,000 objects, flat under the
// root and in chains 8 levels deep, beside a flat loop that makes the same virtual calls
// (commit_transform and the pass hook) on the same objects. Goal: at most 2x the flat loop.
#include <benchmark/benchmark.h>

#include "kavel/kv_wtree.h"

namespace {

class Counter : public gm_Object {
public:
    void _fixed_pre_physics(float dt) override { acc += dt; }
    void _fixed_post_physics(float dt) override { acc -= dt; }
    float acc = 0.0f;
};

constexpr int DEPTH = 8;

// Builds n objects in chains of `depth` under the root (depth 1: all of them children of the root).
std::vector<gm_Object*> build_tree(int n, int depth) {
    std::vector<gm_Object*> all;
    all.reserve(static_cast<size_t>(n));
    gm_Object* parent = wtree_get_root();
    for (int i = 0; i < n; ++i) {
        if (i % depth == 0) parent = wtree_get_root();
        auto* o = new Counter();
        parent->add_child(o);
        parent = o;
        all.push_back(o);
    }
    return all;
}

void tree_pass(benchmark::State& state, int depth) {
    wtree_init();
    const int n = static_cast<int>(state.range(0));
    build_tree(n, depth);
    for (auto _ : state) wtree_fixed_step(FIXED_STEP);
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    wtree_teardown();
}

void flat_loop(benchmark::State& state, int depth) {
    wtree_init();
    const int n = static_cast<int>(state.range(0));
    std::vector<gm_Object*> all = build_tree(n, depth);
    for (auto _ : state) {
        for (gm_Object* o : all) {
            o->commit_transform();
            o->_fixed_pre_physics(FIXED_STEP);
        }
        for (gm_Object* o : all) {
            o->commit_transform();
            o->_fixed_post_physics(FIXED_STEP);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["ns_per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    wtree_teardown();
}

void BM_TreeFixedStep_Flat(benchmark::State& s) { tree_pass(s, 1); }
void BM_FlatLoop_Flat(benchmark::State& s) { flat_loop(s, 1); }
void BM_TreeFixedStep_Deep8(benchmark::State& s) { tree_pass(s, DEPTH); }
void BM_FlatLoop_Deep8(benchmark::State& s) { flat_loop(s, DEPTH); }

}  // namespace

BENCHMARK(BM_TreeFixedStep_Flat)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FlatLoop_Flat)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_TreeFixedStep_Deep8)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FlatLoop_Deep8)->Arg(1000)->Arg(10000)->Arg(100000);
