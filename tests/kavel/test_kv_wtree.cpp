/*
 * Tests the object tree. wtree_init creates a root with id 0 and restarts id numbering at 1.
 * wtree_fixed_step runs a pre-physics pass over the whole tree and then a post-physics pass, while
 * wtree_frame_update runs the frame, resize and draw hooks. wtree_teardown frees and reports every
 * object still alive. The fixture installs a null video driver before init and removes it after a
 * captured teardown. Probe and Window record each hook in the shared g_log, which SetUp clears, so
 * each expected vector is an exact call order. Apart from one timer, the tests hand objects to the
 * tree and never delete them themselves.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "kavel/gm_timer.h"
#include "kavel/kgl/kgl_video_null.h"
#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "kavel/kv_wtree.h"
#include "tests/support/test_env.h"

namespace {

// Shared by every Probe, Overlay and Window, so the expected sequences interleave the hooks of
// different objects.
std::vector<std::string> g_log;

// Records every hook call as "<name>:<hook>".
class Probe : public gm_Object {
public:
    // The name is the inherited gm_Object field, which appears in the log and in the teardown
    // reports.
    explicit Probe(const std::string& probe_name) { name = probe_name; }
    std::function<void(Probe*)> on_pre;
    std::function<void(Probe*)> on_draw;
    // "frame" marks _process and "draw" marks _update; the draw tests filter the log on ":draw".
    void _process(float) override { g_log.push_back(name + ":frame"); }
    void _fixed_pre_physics(float) override {
        g_log.push_back(name + ":pre");
        // The pre entry is logged before on_pre runs, so anything the callback triggers appears
        // after it.
        if (on_pre) on_pre(this);
    }
    void _fixed_post_physics(float) override { g_log.push_back(name + ":post"); }
    void _update() override {
        g_log.push_back(name + ":draw");
        if (on_draw) on_draw(this);
    }
    void on_parent_set(gm_Object*) override { g_log.push_back(name + ":parent_set"); }
    void on_child_added(gm_Object* child) override { g_log.push_back(name + ":child_added:" + child->name); }
};

class Overlay : public gm_OverlayObject {
public:
    void on_window_resized() override { g_log.push_back("overlay:resized"); }
    void _update() override { g_log.push_back("overlay:update"); }
};

// Unlinks an object from its parent and frees it at once, as a window does when it closes.
void free_now(gm_Object* object) {
    // quiet_removal must be set before remove_child, or removing a child of the root prints a
    // line. Unlinking first means the parent no longer holds the pointer when the subtree is
    // freed.
    object->quiet_removal = true;
    if (object->parent) object->parent->remove_child(object);
    object->destroy_subtree();
}

// A window that may close itself or others from its hooks.
class Window : public gm_OverlayObject {
public:
    explicit Window(const std::string& window_name) { name = window_name; }
    std::vector<gm_Object*> close_on_resize;
    std::vector<gm_Object*> close_on_update;
    void on_window_resized() override {
        g_log.push_back(name + ":resized");
        close(close_on_resize);
    }
    void _update() override {
        g_log.push_back(name + ":update");
        close(close_on_update);
    }

private:
    static void close(std::vector<gm_Object*>& objects) {
        // The list is moved into a local before freeing. A window that closes itself would
        // otherwise keep iterating its own member vector after it has been destroyed. Clearing the
        // moved-from vector leaves it in a known empty state.
        const std::vector<gm_Object*> now = std::move(objects);
        objects.clear();
        for (gm_Object* object : now) free_now(object);
    }
};

class WtreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        // The driver is set before init and reset only after teardown, so the tree never runs
        // without one.
        kv_wmgr_set_video_driver(&_driver);
        wtree_init();
    }
    void TearDown() override {
        // The output is captured so that leak warnings from a test do not reach the test log.
        kd_capture([] { wtree_teardown(); });
        kv_wmgr_set_video_driver(nullptr);
    }
    kgl_VideoDriver_Null _driver;
};

}  // namespace

TEST_F(WtreeTest, IdsStartAtOneAfterTheRoot) {
    // Ids come from construction order: the root gets 0, and later objects get 1, 2 and so on.
    EXPECT_EQ(wtree_get_root()->id, 0u);
    EXPECT_EQ(wtree_get_root()->name, "_wtree_object_root");
    auto* a = new gm_Object();
    auto* b = new gm_Object();
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    wtree_get_root()->add_child(a);
    wtree_get_root()->add_child(b);
    EXPECT_TRUE(wtree_has_object_pointer(a));
}

// This test has no fixture: before wtree_init runs, new objects get id 0.
TEST(WtreeIds, ObjectsBeforeTheTreeHaveIdZero) {
    auto* early = new gm_Object();
    EXPECT_EQ(early->id, 0u);
    wtree_init();
    auto* first = new gm_Object();
    EXPECT_EQ(first->id, 1u);
    wtree_get_root()->add_child(first);
    // The early object was never attached: the teardown reports it and frees it.
    const std::string out = kd_capture([] { wtree_teardown(); });
    // An unnamed object is reported under the name gm_Object, together with its id.
    EXPECT_EQ(out, "Warning: Object with ID was not freed at exit. Cleaning up...\n\t-- Object: 0 (gm_Object)\n");
    EXPECT_FALSE(wtree_has_object_pointer(early));
}

TEST_F(WtreeTest, LeakReportFollowsConstructionOrder) {
    auto* x = new gm_Object();
    x->name = "lost_x";
    auto* y = new gm_Object();
    y->name = "lost_y";
    // Neither object is under the root, so teardown reports both, in construction order: id 1,
    // then id 2.
    x->add_child(y);  // a detached subtree: both leak
    const std::string out = kd_capture([] { wtree_teardown(); });
    EXPECT_EQ(out,
              "Warning: Object with ID was not freed at exit. Cleaning up...\n\t-- Object: 1 (lost_x)\n"
              "Warning: Object with ID was not freed at exit. Cleaning up...\n\t-- Object: 2 (lost_y)\n");
    // The teardown above already ran, so the tree is set up again for the one in TearDown.
    wtree_init();  // for TearDown
}

TEST_F(WtreeTest, HooksRunInTreeOrderAndAttachHooksInOrder) {
    auto* a = new Probe("a");
    auto* a1 = new Probe("a1");
    auto* b = new Probe("b");
    wtree_get_root()->add_child(a);
    a->add_child(a1);
    wtree_get_root()->add_child(b);
    // Attaching calls parent_set on the child before child_added on the parent, so a1's entry
    // comes before a's.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:parent_set", "a1:parent_set", "a:child_added:a1", "b:parent_set"}));
    g_log.clear();
    wtree_fixed_step(FIXED_STEP);
    // Every object's pre hook runs, depth first, before any post hook.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:pre", "a1:pre", "b:pre", "a:post", "a1:post", "b:post"}));
}

TEST_F(WtreeTest, DeferredDeletionRunsTheHookOnceAndSkipsNoSibling) {
    auto* a = new Probe("a");
    auto* a1 = new Probe("a1");
    auto* b = new Probe("b");
    auto* c = new Probe("c");
    // Quiet removal keeps the deferred deletion silent. queue_free also marks the child as
    // pending.
    a->quiet_removal = true;
    wtree_get_root()->add_child(a);
    a->add_child(a1);
    wtree_get_root()->add_child(b);
    wtree_get_root()->add_child(c);
    a->queue_free();
    EXPECT_TRUE(a1->pending_delete);
    g_log.clear();
    const std::string out = kd_capture([] { wtree_fixed_step(FIXED_STEP); });
    EXPECT_EQ(out, "");  // quiet removal
    // a's own hook still runs; its child's does not; b right after it keeps its turn.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:pre", "b:pre", "c:pre", "b:post", "c:post"}));
    EXPECT_FALSE(wtree_has_object_pointer(a));
    EXPECT_FALSE(wtree_has_object_pointer(a1));
    // Only b and c are left under the root.
    EXPECT_EQ(wtree_get_root()->get_child_count(), 2);
}

TEST_F(WtreeTest, ChildrenAddedDuringAPassAreVisitedInIt) {
    auto* a = new Probe("a");
    wtree_get_root()->add_child(a);
    a->on_pre = [](Probe* self) {
        // The child-count check means only one late child is added, however many steps run.
        if (self->get_child_count() == 0) self->add_child(new Probe("late"));
    };
    g_log.clear();
    wtree_fixed_step(FIXED_STEP);
    // A child added during the pre pass is visited later in that same pass, and then in the post
    // pass.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:pre", "late:parent_set", "a:child_added:late", "late:pre", "a:post",
                                               "late:post"}));
}

TEST_F(WtreeTest, RemovingARootChildPrintsUnlessQuiet) {
    // A stall request lasts for the process; an earlier test may have made one.
    const bool stalled_before = kv_stall_requested();
    const kv_str stall_before = kv_stall_message();
    auto* loud = new gm_Object();
    auto* quiet = new gm_Object();
    quiet->quiet_removal = true;
    gm_Object* root = wtree_get_root();
    root->add_child(loud);
    root->add_child(quiet);
    char expected[64];
    // %p prints the same pointer text that remove_child writes, so the whole line can be compared.
    std::snprintf(expected, sizeof(expected), "root: removing child: %p\n", static_cast<void*>(loud));
    EXPECT_EQ(kd_capture([&] { root->remove_child(loud); }), expected);
    EXPECT_EQ(loud->parent, nullptr);
    EXPECT_EQ(kd_capture([&] { root->remove_child(quiet); }), "");
    // Removed objects are no longer in the tree, so the test frees them itself.
    loud->destroy_subtree();
    quiet->destroy_subtree();
    // The stall state is checked against what it was before the test, showing that a removal
    // requests no stall.
    EXPECT_EQ(kv_stall_requested(), stalled_before);
    EXPECT_EQ(kv_stall_message(), stall_before);
}

TEST_F(WtreeTest, TransformsComposeDownTheTree) {
    auto* parent = new gm_Object();
    auto* child = new gm_Object();
    wtree_get_root()->add_child(parent);
    parent->add_child(child);
    parent->position = {10, 0};
    parent->rotation = 90;  // +x turns toward +y
    child->position = {5, 0};
    wtree_fixed_step(FIXED_STEP);
    // Index 3 is read as x and index 7 as y: the child's (5, 0) turned by 90 degrees is (0, 5),
    // and adding the parent's (10, 0) gives (10, 5).
    EXPECT_NEAR(child->world_matrix[3], 10.0f, 1e-4);
    EXPECT_NEAR(child->world_matrix[7], 5.0f, 1e-4);

    // Scale alone is not watched: nothing is recomputed until position, rotation or node scale change.
    parent->scale = {2, 2};
    wtree_fixed_step(FIXED_STEP);
    EXPECT_NEAR(child->world_matrix[7], 5.0f, 1e-4);
    // After a change to scale alone, commit_transform reports nothing to commit.
    EXPECT_FALSE(parent->commit_transform());
    parent->position = {10, 1};
    wtree_fixed_step(FIXED_STEP);
    EXPECT_NEAR(child->world_matrix[3], 10.0f, 1e-4);
    EXPECT_NEAR(child->world_matrix[7], 11.0f, 1e-4);  // 1 + 5 x 2
}

TEST_F(WtreeTest, PhysicsSyncedObjectsReceiveTheirCachedWorldTransform) {
    class Body : public gm_PhysicsSyncedObject {
    public:
        kv_vec2 pushed{-1, -1};
        float angle = -1;
        void push_physics_transform(kv_vec2 p, float a) override {
            pushed = p;
            angle = a;
        }
    };
    auto* holder = new gm_Object();
    auto* body = new Body();
    holder->position = {3, 4};
    holder->rotation = 30;
    wtree_get_root()->add_child(holder);
    holder->add_child(body);
    wtree_fixed_step(FIXED_STEP);  // the pre pass pushes identity, then the world matrix is cached
    wtree_fixed_step(FIXED_STEP);
    // The body has no offset of its own, so its world transform is the holder's: position (3, 4)
    // at 30 degrees.
    EXPECT_NEAR(body->pushed.x, 3.0f, 1e-4);
    EXPECT_NEAR(body->pushed.y, 4.0f, 1e-4);
    EXPECT_NEAR(body->angle, 30.0f, 1e-3);
}

TEST_F(WtreeTest, GroupsAndSmoothValueLookup) {
    auto* o = new gm_Object();
    wtree_get_root()->add_child(o);
    o->add_to_group("players");
    // Adding to the same group twice is harmless, and group names are case-sensitive.
    o->add_to_group("players");
    EXPECT_TRUE(o->is_in_group("players"));
    EXPECT_FALSE(o->is_in_group("Players"));
    kv_smooth_value* a = o->add_smooth_value("alpha");
    // Each add makes a new value even when the name is already used, and the lookup returns the
    // first value with that name. A new value starts disabled and is owned by o.
    kv_smooth_value* b = o->add_smooth_value("alpha");
    EXPECT_EQ(a->owner, o);
    EXPECT_FALSE(a->enabled);
    EXPECT_EQ(o->find_smooth_value("alpha"), a);
    EXPECT_NE(a, b);
    EXPECT_EQ(o->find_smooth_value("beta"), nullptr);
}

TEST_F(WtreeTest, GetChildOutOfRangeRequestsAStall) {
    // An empty root has no child at index 3. The call returns null and requests a stall with code
    // 1 instead of failing hard.
    EXPECT_EQ(wtree_get_root()->get_child(3), nullptr);
    EXPECT_TRUE(kv_stall_requested());
    EXPECT_EQ(kv_stall_code(), 1);
    EXPECT_EQ(kv_stall_message(), "get_child() index out of range");
}

TEST_F(WtreeTest, TimersCountOnlyWhileAttached) {
    // A fixed-mode timer started with one step times out on the first fixed step, but only once it
    // is attached.
    auto* fixed = new gm_Timer();
    fixed->mode = gm_Timer::MODE_FIXED;
    fixed->start(FIXED_STEP);
    auto* detached = new gm_Timer();
    detached->mode = gm_Timer::MODE_FIXED;
    detached->start(FIXED_STEP);
    wtree_get_root()->add_child(fixed);
    wtree_fixed_step(FIXED_STEP);
    EXPECT_TRUE(fixed->is_timed_out());
    EXPECT_FALSE(fixed->is_running());
    EXPECT_TRUE(detached->is_running());
    wtree_fixed_step(FIXED_STEP);
    EXPECT_FALSE(fixed->is_timed_out());  // seen for exactly one step

    fixed->duration = 2.5f;
    // start(-1) keeps the preset duration of 2.5; start(0) times out on the next step.
    fixed->start(-1);
    EXPECT_FLOAT_EQ(fixed->remaining, 2.5f);
    fixed->start(0);
    wtree_fixed_step(FIXED_STEP);
    EXPECT_TRUE(fixed->is_timed_out());
    fixed->stop();
    EXPECT_EQ(fixed->remaining, 0.0f);
    // The detached timer was never given to the tree, so the test deletes it itself and captures
    // what it prints.
    kd_capture([&] { delete detached; });
}

TEST_F(WtreeTest, FrameTimersAreSeenByTheFramePassOnly) {
    class Watcher : public gm_Object {
    public:
        gm_Timer* timer = nullptr;
        bool seen = false;
        // The watcher samples the timer during its frame hook.
        void _process(float) override { seen = timer->is_timed_out(); }
    };
    auto* timer = new gm_Timer();
    auto* watcher = new Watcher();
    watcher->timer = timer;
    wtree_get_root()->add_child(timer);
    wtree_get_root()->add_child(watcher);
    // With its mode left as constructed, the timer expires during this frame update, and the
    // watcher sees it there.
    timer->start(0);
    wtree_frame_update();
    EXPECT_TRUE(watcher->seen);
    EXPECT_FALSE(timer->is_timed_out());  // cleared at the end of the frame update
}

TEST_F(WtreeTest, DrawingFollowsClampedDrawIndexes) {
    auto make = [](const std::string& n, int index) {
        auto* p = new Probe(n);
        // Objects are skipped when drawing unless not_drawn is turned off.
        p->not_drawn = false;
        p->draw_index = index;
        return p;
    };
    // The hidden parent keeps its default, so it logs no draw, while its children still draw.
    auto* hidden_parent = new Probe("hidden");  // not drawn, but its children are
    Probe* late = make("late", 40);
    Probe* early = make("early", -3);
    Probe* mid = make("mid", 5);
    Probe* zero = make("zero", 0);
    wtree_get_root()->add_child(late);
    wtree_get_root()->add_child(hidden_parent);
    hidden_parent->add_child(mid);
    hidden_parent->add_child(early);
    wtree_get_root()->add_child(zero);
    auto* invisible = make("invisible", 0);
    invisible->visible = false;
    wtree_get_root()->add_child(invisible);
    g_log.clear();
    wtree_frame_update();
    std::vector<std::string> draws;
    for (const auto& e : g_log)
        if (e.ends_with(":draw")) draws.push_back(e);
    // Draws follow draw_index (-3, 0, 5, 40), not tree order: late was attached first but is drawn
    // last. The invisible object is not drawn.
    EXPECT_EQ(draws, (std::vector<std::string>{"early:draw", "zero:draw", "mid:draw", "late:draw"}));
    // The invisible object is still processed.
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), "invisible:frame"), g_log.end());
}

TEST_F(WtreeTest, DrawTransformIsCapturedFromTheMatrixStack) {
    auto* parent = new gm_Object();
    auto* sprite = new Probe("s");
    sprite->not_drawn = false;
    parent->position = {100, 50};
    parent->rotation = 90;
    parent->node_scale = {2, 2};
    sprite->position = {10, 0};
    wtree_get_root()->add_child(parent);
    parent->add_child(sprite);
    wtree_frame_update();
    EXPECT_NEAR(sprite->draw_position.x, 100.0f, 1e-3);
    // The sprite's (10, 0) turned by 90 degrees is (0, 10); scaled by 2 it is (0, 20), and adding
    // (100, 50) gives (100, 70).
    EXPECT_NEAR(sprite->draw_position.y, 70.0f, 1e-3);
    EXPECT_NEAR(sprite->draw_scale.x, 2.0f, 1e-4);
    EXPECT_NEAR(sprite->draw_angle, 90.0f, 1e-3);
    EXPECT_TRUE(sprite->dirty);  // recaptured every frame from now on
}

TEST_F(WtreeTest, OverlaysGetTheResizeHookOnceBeforeTheirUpdate) {
    auto* overlay = new Overlay();
    wtree_get_root()->add_child(overlay);
    // One resize request reaches each overlay once, right before its next update; the second frame
    // logs only the update.
    wtree_raise_window_resized();
    g_log.clear();
    wtree_frame_update();
    EXPECT_EQ(g_log, (std::vector<std::string>{"overlay:resized", "overlay:update"}));
    g_log.clear();
    wtree_frame_update();
    EXPECT_EQ(g_log, (std::vector<std::string>{"overlay:update"}));
}

// Outside the fixture no tree exists, so the frame update has no root and requests a stall.
TEST(WtreeFrameUpdate, MissingRootStalls) {
    wtree_frame_update();
    EXPECT_TRUE(kv_stall_requested());
    EXPECT_EQ(kv_stall_message(), "_wtree_object_root is null");
}

TEST_F(WtreeTest, WindowsClosingThemselvesOrOthersWhileDrawnAreNotDrawnAgain) {
    // a closes the later sibling b and itself (with both their children) while drawn; c's
    // resize hook closes c, so its update must not run; e closes the earlier, drawn d.
    auto* a = new Window("a");
    auto* a1 = new Window("a1");
    auto* b = new Window("b");
    auto* b1 = new Window("b1");
    auto* c = new Window("c");
    auto* d = new Window("d");
    auto* e = new Window("e");
    gm_Object* root = wtree_get_root();
    root->add_child(a);
    a->add_child(a1);
    root->add_child(b);
    b->add_child(b1);
    for (Window* w : {c, d, e}) root->add_child(w);
    a->close_on_update = {b, a};
    c->close_on_resize = {c};
    e->close_on_update = {d};
    wtree_raise_window_resized();
    wtree_frame_update();
    // b and b1 never appear, because a freed them first. c is freed by its own resize hook, so
    // c:update never runs. d was drawn before e closed it.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:resized", "a:update", "c:resized", "d:resized", "d:update",
                                               "e:resized", "e:update"}));
    for (const Window* gone : {a, a1, b, b1, c, d}) EXPECT_FALSE(wtree_has_object_pointer(gone));
    g_log.clear();
    wtree_frame_update();
    // Only e is left, and no resize is pending, so the second frame shows just its update.
    EXPECT_EQ(g_log, (std::vector<std::string>{"e:update"}));
}

TEST_F(WtreeTest, ObjectsFreedWhileDrawnLeaveNoEntryInTheDrawLists) {
    // first (list 0) frees later (list 9, the same list as keep) and itself.
    auto make = [](const std::string& n, int index) {
        auto* p = new Probe(n);
        p->not_drawn = false;
        p->draw_index = index;
        wtree_get_root()->add_child(p);
        return p;
    };
    // first is in draw list 0; later and keep share list 9.
    Probe* first = make("first", 0);
    Probe* later = make("later", 9);
    Probe* keep = make("keep", 9);
    first->on_draw = [later](Probe* self) {
        free_now(later);
        free_now(self);
    };
    g_log.clear();
    wtree_frame_update();
    std::vector<std::string> draws;
    for (const auto& e : g_log)
        if (e.ends_with(":draw")) draws.push_back(e);
    // later, freed from list 9 before its turn, is not drawn, but keep in the same list still is.
    EXPECT_EQ(draws, (std::vector<std::string>{"first:draw", "keep:draw"}));
    EXPECT_EQ(keep->_draw_list, -1);  // taken out of the list once drawn
}

TEST_F(WtreeTest, AddingAChildThatHasAPlaceAlreadyIsRefused) {
    gm_Object* root = wtree_get_root();
    auto* a = new Probe("a");
    auto* b = new Probe("b");
    auto* a1 = new Probe("a1");
    root->add_child(a);
    root->add_child(b);
    a->add_child(a1);
    // Every refusal must print its report exactly once and leave the tree as it was.
    const struct {
        gm_Object* parent;
        gm_Object* child;
        const char* report;
    } cases[] = {
        {b, a1, "the object already has a parent"},      // under another parent
        {a, a1, "the object already has a parent"},      // twice under the same one
        {root, a, "the object already has a parent"},    // twice under the root
        {a1, a, "the object already has a parent"},      // its own descendant
        {a1, a1, "the object already has a parent"},     // itself
        {a, root, "cannot be added below itself"},       // the root below its child
    };
    // a1 under a is refused by the parent check before any check for a loop, and so is a under its
    // own descendant. Only the root, which has no parent, reaches the below-itself check.
    for (const auto& c : cases) {
        const std::string out = kd_capture([&] { c.parent->add_child(c.child); });
        EXPECT_EQ(kd_count_of(out, c.report), 1u) << c.child->name << " under " << c.parent->name << ": " << out;
    }
    EXPECT_EQ(root->children, (std::vector<gm_Object*>{a, b}));
    EXPECT_EQ(a->children.size(), 1u);
    EXPECT_TRUE(b->children.empty());
    EXPECT_TRUE(a1->children.empty());
    EXPECT_EQ(a1->parent, a);
    g_log.clear();
    wtree_fixed_step(FIXED_STEP);
    // The hook order matches the order before the refused calls, so nothing was attached twice.
    EXPECT_EQ(g_log, (std::vector<std::string>{"a:pre", "a1:pre", "b:pre", "a:post", "a1:post", "b:post"}));

    // Moving an object is removing it, then adding it.
    a->remove_child(a1);
    // Once a1 is removed it has no parent, so it can be added under b.
    b->add_child(a1);
    EXPECT_EQ(a1->parent, b);
    EXPECT_EQ(b->children, (std::vector<gm_Object*>{a1}));
}
