// The tree's frame update over 10,000 drawn objects without GL (a recording driver that only
// counts), beside a flat loop doing the same matrix work per object on the same driver.
#include <benchmark/benchmark.h>

#include "kavel/gm_sprite.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/recording_driver.h"

namespace {

constexpr int OBJECT_COUNT = 10000;

void build_tree() {
    wtree_init();
    // Ten groups of a thousand sprites, so transforms are composed two levels deep.
    for (int g = 0; g < 10; ++g) {
        auto* group = new gm_Object();
        group->position = {static_cast<float>(g * 64), 0};
        group->rotation = static_cast<float>(g * 9);
        wtree_get_root()->add_child(group);
        for (int i = 0; i < OBJECT_COUNT / 10; ++i) {
            auto* s = new gm_Sprite();
            s->set_texture({16, 16, 1});
            s->position = {static_cast<float>(i % 40) * 16, static_cast<float>(i / 40) * 16};
            s->draw_index = i % 16;
            group->add_child(s);
        }
    }
}

void BM_WtreeFrameUpdate(benchmark::State& state) {
    kd_RecordingDriver driver;
    driver.record = false;
    kv_wmgr_set_video_driver(&driver);
    build_tree();
    for (auto _ : state) wtree_frame_update();
    state.SetItemsProcessed(state.iterations() * OBJECT_COUNT);
    if (driver.draw_count != static_cast<size_t>(state.iterations()) * OBJECT_COUNT) state.SkipWithError("draws lost");
    wtree_teardown();
    kv_wmgr_set_video_driver(nullptr);
}
BENCHMARK(BM_WtreeFrameUpdate)->Unit(benchmark::kMicrosecond);

// Baseline: per object one push, the two transforms of the drawing stage, one matrix read
// (the capture) and the draw call, in a flat loop with no tree, lists or statistics.
void BM_FlatMatrixLoop(benchmark::State& state) {
    kd_RecordingDriver driver;
    driver.record = false;
    const kgl_Texture texture{16, 16, 1};
    for (auto _ : state) {
        driver.reset_modelview();
        for (int i = 0; i < OBJECT_COUNT; ++i) {
            driver.push_matrix();
            driver.apply_transform({static_cast<float>(i % 40) * 16, static_cast<float>(i / 40)}, 0.0f, {1, 1}, 0.0f);
            benchmark::DoNotOptimize(driver.get_modelview_matrix());
            driver.apply_transform({0, 0}, 0.0f, {1, 1}, 0.0f);
            driver.draw_texture(texture, {});
            driver.pop_matrix();
        }
    }
    state.SetItemsProcessed(state.iterations() * OBJECT_COUNT);
}
BENCHMARK(BM_FlatMatrixLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
