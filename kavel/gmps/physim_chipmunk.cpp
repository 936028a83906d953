/*
 * Implements the physics service on the Chipmunk library. Bodies and colliders live as records in
 * two maps keyed by id; each record holds its library body or shapes, and the library's user data
 * points back at the records, so ray hits and sensor events can reach the owners. An object goes
 * through create (record only), instantiate (enters the space or gets shapes), delete (leaves the
 * space, library objects freed, record kept) and free (record erased). Calls that change the space
 * are refused while it is locked or a sensor callback runs. Frees are queued instead and carried
 * out once the step or query is over.
 */
#include "kavel/gmps/physim_chipmunk.h"

#include <chipmunk/chipmunk.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kavel/gm_physics.h"
#include "kavel/kv_msg.h"

namespace {

// Both factors from the decimal constant, computed in double.
constexpr double DEG_TO_RAD = 3.1415927 / 180.0;
constexpr double RAD_TO_DEG = 180.0 / 3.1415927;
// Collision types: shapes start solid (the library gives new shapes type 0). The sensor switch
// moves a shape to type 1, and the one handler of the space pairs the two types.
constexpr cpCollisionType SOLID_TYPE = 0;
constexpr cpCollisionType SENSOR_TYPE = 1;
// A shape with less area has no usable centre of mass: the library would compute
// not-a-number for it and abort on the next sanity check.
constexpr double MIN_SHAPE_AREA = 1e-6;

// Passed to the library's query as its user pointer. The callback is static, so it needs the
// service to build hits and the result to fill.
struct MultirayContext {
    const GMPS_Physim_Chipmunk* self;
    GMPS_MultiRayResult* ret_ptr;
};

bool is_finite(kv_vec2 v) { return std::isfinite(v.x) && std::isfinite(v.y); }
cpVect to_cp(kv_vec2 v) { return cpv(v.x, v.y); }
kv_vec2 to_kv(cpVect v) { return {static_cast<float>(v.x), static_cast<float>(v.y)}; }
// The not-a-number pair that the getters return when the space or body is missing.
const kv_vec2 NAN_VEC2{NAN, NAN};

// Twice the signed area of the triangle o, a, b: positive for a counter-clockwise turn in y-up
// terms, zero when the points are collinear.
double cross(cpVect o, cpVect a, cpVect b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Area of the convex hull (monotone chain): the shape the library makes of a point list.
double hull_area(std::vector<cpVect> pts) {
    // Fewer than three points span no area. This also keeps pts.size() - 1 below from wrapping on
    // an empty list.
    if (pts.size() < 3) return 0.0;
    std::sort(pts.begin(), pts.end(), [](cpVect a, cpVect b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    // 2n slots hold both chains, including the closing repeat of the first point.
    std::vector<cpVect> hull(2 * pts.size());
    size_t k = 0;
    // Lower chain: each point pops every earlier one that would not make a strict left turn, so
    // collinear and duplicate points drop out.
    for (size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    // Upper chain, walking back to pts[0]; t keeps it from popping into the lower chain. Its last
    // point added is pts[0] again, so hull[k-1] equals hull[0] and the polygon is closed.
    for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
        hull[k++] = pts[i - 1];
    }
    double twice = 0.0;
    // Shoelace sum over consecutive hull points; the closing edge comes in through the repeated
    // first point. Example: the square (0,0),(1,0),(1,1),(0,1) gives twice = 2 and area 1. The
    // points (0,0),(1,0),(2,0) leave the hull (0,0),(2,0),(0,0) and area 0.
    for (size_t i = 0; i + 1 < k; ++i) twice += hull[i].x * hull[i + 1].y - hull[i + 1].x * hull[i].y;
    return std::fabs(twice) * 0.5;
}

// Visits a collider's library shapes: the list for triangle colliders, the single shape otherwise.
// A collider without shapes gets no call.
template <typename F>
void for_each_shape(GMPS_ColliderInfo& info, F f) {
    if (info.kind == GMPS_COLLIDER_MULTRI) {
        for (cpShape* s : info.shapes) f(s);
    } else if (info.shape) {
        f(info.shape);
    }
}

}  // namespace

// ---- reports and look-ups ----

bool GMPS_Physim_Chipmunk::_has_space(const char* func) const {
    if (_space) return true;
    kv_print("%s(): no active physics space\n", func);
    return false;
}

// Busy while the library has the space locked (stepping or running a query) or while a sensor
// callback hands control to an owner. Mutating calls check this, so an owner reacting to an event
// cannot change the space under the library.
bool GMPS_Physim_Chipmunk::_space_busy() const { return (_space && cpSpaceIsLocked(_space)) || _callback_depth > 0; }

bool GMPS_Physim_Chipmunk::_busy(const char* func) const {
    if (!_space_busy()) return false;
    kv_print("%s(): refused while the physics space is stepping or running a query\n", func);
    return true;
}

GMPS_BodyInfo* GMPS_Physim_Chipmunk::_find_body(const uint64_t& id, const char* func) {
    const auto it = _gmps_bodies.find(id);
    if (it != _gmps_bodies.end()) return &it->second;
    kv_print("%s(): body not found\n", func);
    return nullptr;
}

// A body that still has its library body (not deleted).
GMPS_BodyInfo* GMPS_Physim_Chipmunk::_find_live_body(const uint64_t& id, const char* func) {
    // A record outlives its library body between body_delete and body_free. _find_body still finds
    // such a record; this look-up refuses it.
    GMPS_BodyInfo* info = _find_body(id, func);
    if (info && !info->body) {
        kv_print("%s(): body was deleted\n", func);
        return nullptr;
    }
    return info;
}

// The collider if shapes may be made for it now: its body is in the space and it has none yet.
GMPS_ColliderInfo* GMPS_Physim_Chipmunk::_collider_ready_for_shapes(const uint64_t& id, const char* func) {
    // A collider id that is not found is refused without a message.
    if (!_has_space(func)) return nullptr;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return nullptr;
    GMPS_ColliderInfo& info = it->second;
    // The parent id comes from collider_create, which does not check it. The body may therefore
    // never have existed, or may be freed by now.
    if (!_gmps_bodies.count(info.body_parent)) {
        kv_print("%s(): body not found\n", func);
        return nullptr;
    }
    const GMPS_BodyInfo& body = _gmps_bodies.at(info.body_parent);
    if (!body.instantiated) {
        kv_print("%s(): body is not in the physics space\n", func);
        return nullptr;
    }
    if (info.instantiated) {
        kv_print("%s(): collider already has its shapes (free it and create a new one)\n", func);
        return nullptr;
    }
    // Busy is checked last, after the checks that print their own reason.
    if (_busy(func)) return nullptr;
    return &info;
}

void GMPS_Physim_Chipmunk::_add_collider_shape(GMPS_ColliderInfo& info, cpShape* shape) {
    // The record's address becomes the shape's user data. Ray queries and sensor callbacks map
    // shapes back to records through it, so the record must stay where it is while it has shapes.
    cpShapeSetUserData(shape, &info);
    cpSpaceAddShape(_space, shape);
}

// Marks the collider built and lists it on its body, so that body_delete takes its shapes out as
// well.
void GMPS_Physim_Chipmunk::_finish_collider(GMPS_ColliderInfo& info, GMPS_BodyInfo& body, int32_t kind) {
    info.kind = kind;
    info.instantiated = true;
    body.colliders.push_back(info.id);
}

// in_space is false only from the destructor, after the space is freed, so no removal is tried
// then. The containment test skips shapes already taken out. The record is left without shapes and
// can be given new ones.
void GMPS_Physim_Chipmunk::_release_shapes(GMPS_ColliderInfo& info, bool in_space) {
    for_each_shape(info, [&](cpShape* s) {
        if (in_space && _space && cpSpaceContainsShape(_space, s)) cpSpaceRemoveShape(_space, s);
        cpShapeFree(s);
    });
    info.shape = nullptr;
    info.shapes.clear();
    info.instantiated = false;
}

// The library aborts when it steps a dynamic body without positive mass and moment, which
// happens once its last massive shape is gone or all its shapes weigh nothing: the body's
// own material takes over then.
void GMPS_Physim_Chipmunk::_keep_body_simulable(uint64_t body_id) {
    const auto it = _gmps_bodies.find(body_id);
    if (it == _gmps_bodies.end()) return;
    GMPS_BodyInfo& info = it->second;
    // Static, kinematic and deleted bodies are left alone.
    if (info.type != GMPS_BODY_DYNAMIC || !info.body) return;
    const double m = cpBodyGetMass(info.body);
    const double i = cpBodyGetMoment(info.body);
    if (m > 0 && i > 0 && std::isfinite(m) && std::isfinite(i)) return;
    // Example: a body whose only box weighed 1 has library mass 1. After collider_delete the
    // library mass drops to 0, and this puts back the stored mass: 1 after body_instantiate, or
    // the last value body_set_physical_material gave. Non-finite values are replaced too.
    cpBodySetMass(info.body, info.mass);
    cpBodySetMoment(info.body, info.moment);
}

void GMPS_Physim_Chipmunk::_report_leaks() const {
    if (!_gmps_colliders.empty())
        kv_print("GMPS: %llu collider shapes were not freed upon exit!\n",
                 static_cast<unsigned long long>(_gmps_colliders.size()));
    if (!_gmps_bodies.empty())
        kv_print("GMPS: %llu bodys were not freed upon exit!\n", static_cast<unsigned long long>(_gmps_bodies.size()));
}

// Takes every shape and body out of the space before it goes, so that nothing keeps
// pointing into it; the records stay (deleted) until their owners free them.
void GMPS_Physim_Chipmunk::_detach_everything() {
    // Removing shapes ends their contacts, which can run the separate callback. Muting keeps
    // owners from hearing of it in the middle of the teardown.
    _mute_sensor_events = true;
    for (auto& [id, info] : _gmps_colliders)
        if (info.instantiated) _release_shapes(info, true);
    // Bodies keep their library body, so a later body_free frees it on its branch for bodies
    // outside the space.
    for (auto& [id, info] : _gmps_bodies) {
        if (!info.instantiated) continue;
        if (cpSpaceContainsBody(_space, info.body)) cpSpaceRemoveBody(_space, info.body);
        info.instantiated = false;
    }
    _mute_sensor_events = false;
}

// A free that cannot be carried out while the space is busy. The owner is about to be gone,
// so the record forgets it at once and no callback or ray hit reaches it; the free itself is
// carried out when the step ends.
bool GMPS_Physim_Chipmunk::_defer_free(const char* func, uint64_t id, bool& free_pending,
                                       std::vector<uint64_t>& queue) {
    // Not busy: the caller frees at once.
    if (!_space_busy()) return false;
    // Only the first request queues the id, so a repeated free during the same step neither prints
    // nor queues twice; it still returns true.
    if (!free_pending) {
        kv_print("%s(): the physics space is stepping or running a query; freed when it is done\n", func);
        free_pending = true;
        queue.push_back(id);
    }
    return true;
}

// Called only while the space is not busy. Freeing shapes may run sensor callbacks whose
// owners free more, which are deferred again and taken by the next round.
void GMPS_Physim_Chipmunk::_free_deferred() {
    // Loops until both queues stay empty. Each round takes the queues whole, so frees queued while
    // a round runs land in fresh queues for the next round.
    while (!_deferred_collider_frees.empty() || !_deferred_body_frees.empty()) {
        const std::vector<uint64_t> colliders = std::exchange(_deferred_collider_frees, {});
        const std::vector<uint64_t> bodies = std::exchange(_deferred_body_frees, {});
        for (const uint64_t id : colliders) collider_free(id);
        // A body can leave the map between rounds; the check spares body_free its not-found
        // report.
        for (const uint64_t id : bodies)
            if (_gmps_bodies.count(id)) body_free(id);
    }
}

bool GMPS_Physim_Chipmunk::_event_involves_pending(const GMPS_ColliderInfo& sensor,
                                                   const GMPS_ColliderInfo& other) const {
    // An event that touches a record or body waiting to be freed is dropped, because its owner was
    // already cleared. at() needs both body records to exist, which the callers check first.
    return sensor.free_pending || other.free_pending || _gmps_bodies.at(sensor.body_parent).free_pending ||
           _gmps_bodies.at(other.body_parent).free_pending;
}

// alpha is the library's fraction along the segment. The body owner is null when the parent record
// is gone or a deferred free cleared it.
GMPS_RayHit GMPS_Physim_Chipmunk::_hit_for(const GMPS_ColliderInfo& info, const cpVect& point, const cpVect& normal,
                                           double alpha) const {
    GMPS_RayHit hit;
    hit.hit = true;
    hit.fraction = static_cast<float>(alpha);
    hit.point = to_kv(point);
    hit.normal = to_kv(normal);
    const auto body = _gmps_bodies.find(info.body_parent);
    hit.body_owner = body == _gmps_bodies.end() ? nullptr : body->second.owner;
    hit.collider_owner = info.owner;
    return hit;
}

// ---- space ----

void GMPS_Physim_Chipmunk::space_create() {
    if (_space) {
        kv_stall(1,
                 "More than one physics API was created. Only one instance of _GMPS_Physim_API should be allocated "
                 "at any given time!");
        // After the report, a busy space is kept and no new one is made; otherwise the old space
        // is replaced.
        if (_busy(__func__)) return;
        // The replaced space is emptied and freed instead of being leaked with bodies in it.
        _detach_everything();
        cpSpaceFree(_space);
    }
    // Records kept from a replaced space do not enter the new one; their bodies must be
    // instantiated again.
    _space = cpSpaceNew();
    // Sensor (type 1) against solid (type 0); installed once, so that sensors made only of
    // triangle colliders report as well.
    cpCollisionHandler* handler = cpSpaceAddCollisionHandler(_space, SENSOR_TYPE, SOLID_TYPE);
    handler->beginFunc = __sensor_arb_func_entered;
    handler->separateFunc = __sensor_arb_func_exited;
    // The service is the handler's user data; this is how the static callbacks reach the records.
    handler->userData = this;
}

void GMPS_Physim_Chipmunk::space_destroy() {
    if (!_has_space(__func__)) return;
    if (_busy(__func__)) return;
    _detach_everything();
    _free_deferred();  // nothing is in the space any more: only the records go
    // Counts what owners never freed. Those records survive and can still be freed later.
    _report_leaks();
    cpSpaceFree(_space);
    _space = nullptr;
}

GMPS_Physim_Chipmunk::~GMPS_Physim_Chipmunk() {
    // The same teardown as space_destroy, without the busy check.
    if (_space) _detach_everything();
    _free_deferred();
    _report_leaks();
    if (_space) {
        cpSpaceFree(_space);
        _space = nullptr;
    }
    // What callers leaked is released with the service.
    for (auto& [id, info] : _gmps_colliders) _release_shapes(info, false);
    // Library bodies are freed here; the records themselves go with the maps.
    for (auto& [id, info] : _gmps_bodies)
        if (info.body) cpBodyFree(info.body);
    // Uninstalls itself, so the process-wide getter stops returning a destroyed service.
    if (gmps_get_physim_api() == this) gmps_set_physim_api(nullptr);
}

void GMPS_Physim_Chipmunk::iterate(float dt) {
    if (!_has_space(__func__)) return;
    // Zero is accepted. Negative and not-a-number steps are refused before they reach the library.
    if (!std::isfinite(dt) || dt < 0) {
        kv_print("%s(): the time step must be finite and not negative\n", __func__);
        return;
    }
    if (_busy(__func__)) return;
    cpSpaceStep(_space, dt);
    // Frees requested during the step, including those from sensor callbacks, run here once the
    // space is unlocked.
    _free_deferred();
}

void GMPS_Physim_Chipmunk::space_set_gravity_vector(kv_vec2 gravity) {
    if (!_has_space(__func__)) return;
    if (!is_finite(gravity)) {
        kv_print("%s(): value is not finite\n", __func__);
        return;
    }
    cpSpaceSetGravity(_space, to_cp(gravity));
}

GMPS_RayHit GMPS_Physim_Chipmunk::space_cast_world_ray(kv_vec2 from, kv_vec2 to, uint32_t categories, uint32_t mask) {
    GMPS_RayHit ret;
    if (!_has_space(__func__)) return ret;
    if (!is_finite(from) || !is_finite(to)) {
        kv_print("%s(): value is not finite\n", __func__);
        return ret;
    }
    cpSegmentQueryInfo info{};
    // Radius 0 makes a thin segment. Group 0 puts the query in no group, so only categories and
    // mask filter it. The library returns the nearest hit along the segment.
    cpShape* shape = cpSpaceSegmentQueryFirst(_space, to_cp(from), to_cp(to), 0.0, cpShapeFilterNew(0, categories, mask),
                                              &info);
    if (!shape) return ret;
    const auto* cInfo = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(shape));
    // A shape without user data counts as a miss.
    if (!cInfo) return ret;
    return _hit_for(*cInfo, info.point, info.normal, info.alpha);
}

GMPS_MultiRayResult GMPS_Physim_Chipmunk::space_cast_world_multiray(kv_vec2 from, kv_vec2 to, uint32_t categories,
                                                                    uint32_t mask) {
    GMPS_MultiRayResult ret;
    if (!_has_space(__func__)) return ret;
    if (!is_finite(from) || !is_finite(to)) {
        kv_print("%s(): value is not finite\n", __func__);
        return ret;
    }
    // The context lives on this stack frame for the length of the query; the callback appends to
    // ret.
    MultirayContext context{this, &ret};
    cpSpaceSegmentQuery(_space, to_cp(from), to_cp(to), 0.0, cpShapeFilterNew(0, categories, mask),
                        __multiray_segment_callback, &context);
    return ret;
}

void GMPS_Physim_Chipmunk::__multiray_segment_callback(cpShape* shape, cpVect point, cpVect normal, double alpha,
                                                       void* data) {
    const auto* context = static_cast<const MultirayContext*>(data);
    GMPS_MultiRayResult* ret_ptr = context ? context->ret_ptr : nullptr;
    KV_FAIL_COND_NULL(ret_ptr);
    const auto* cInfoPtr = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(shape));
    KV_FAIL_COND_NULL(cInfoPtr);
    // Each reported shape adds one hit, so a triangle collider can add several hits for one ray.
    ret_ptr->hits.push_back(context->self->_hit_for(*cInfoPtr, point, normal, alpha));
    ret_ptr->any_hit = true;
}

unsigned char GMPS_Physim_Chipmunk::__sensor_arb_func_entered(cpArbiter* arb, cpSpace*, void* data) {
    auto* self = static_cast<GMPS_Physim_Chipmunk*>(data);
    if (self->_mute_sensor_events) return cpTrue;
    // The handler was installed with the sensor type first, so the first shape is the sensor and
    // the second the solid one.
    CP_ARBITER_GET_SHAPES(arb, sensor_shape, other_shape);
    const auto* sensor_cInfo = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(sensor_shape));
    const auto* collider_cInfo = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(other_shape));
    // Shapes without records are let through unreported.
    if (!sensor_cInfo || !collider_cInfo) return cpTrue;
    auto& _gmps_bodies = self->_gmps_bodies;
    KV_FAIL_COND_TRUE_V(!_gmps_bodies.count(sensor_cInfo->body_parent), true);
    KV_FAIL_COND_TRUE_V(!_gmps_bodies.count(collider_cInfo->body_parent), true);
    if (self->_event_involves_pending(*sensor_cInfo, *collider_cInfo)) return cpTrue;
    // Only the owner of the sensor's body hears of it. It receives the sensor collider's owner and
    // the other body's owner.
    gm_PhysicsBody* owner = _gmps_bodies.at(sensor_cInfo->body_parent).owner;
    if (owner) {
        // Raising the depth makes the space count as busy. What the owner does in response is then
        // refused, or deferred for frees, until the step ends.
        ++self->_callback_depth;
        owner->_area_body_entered(sensor_cInfo->owner, _gmps_bodies.at(collider_cInfo->body_parent).owner);
        --self->_callback_depth;
    }
    // True keeps the contact. A sensor shape gets no collision response either way.
    return cpTrue;
}

void GMPS_Physim_Chipmunk::__sensor_arb_func_exited(cpArbiter* arb, cpSpace*, void* data) {
    auto* self = static_cast<GMPS_Physim_Chipmunk*>(data);
    if (self->_mute_sensor_events) return;
    CP_ARBITER_GET_SHAPES(arb, sensor_shape, other_shape);
    const auto* sensor_cInfo = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(sensor_shape));
    const auto* collider_cInfo = static_cast<const GMPS_ColliderInfo*>(cpShapeGetUserData(other_shape));
    if (!sensor_cInfo || !collider_cInfo) return;
    auto& _gmps_bodies = self->_gmps_bodies;
    KV_FAIL_COND_TRUE(!_gmps_bodies.count(sensor_cInfo->body_parent));
    KV_FAIL_COND_TRUE(!_gmps_bodies.count(collider_cInfo->body_parent));
    // Filtered the same way as entry, so no exit is reported for a pair whose free is pending.
    if (self->_event_involves_pending(*sensor_cInfo, *collider_cInfo)) return;
    gm_PhysicsBody* owner = _gmps_bodies.at(sensor_cInfo->body_parent).owner;
    if (owner) {
        ++self->_callback_depth;
        owner->_area_body_exited(sensor_cInfo->owner, _gmps_bodies.at(collider_cInfo->body_parent).owner);
        --self->_callback_depth;
    }
}

// ---- colliders ----

uint64_t GMPS_Physim_Chipmunk::collider_create(const uint64_t& body_id) {
    // Only the record is made. No space is needed, the body id is not checked, and the collider
    // has no shapes until one of the instantiate calls.
    const uint64_t id = _next_collider_id++;
    GMPS_ColliderInfo info;
    info.id = id;
    info.body_parent = body_id;
    _gmps_colliders.emplace(id, std::move(info));
    return id;
}

void GMPS_Physim_Chipmunk::collider_set_owner(const uint64_t& id, gm_Collider* owner) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it != _gmps_colliders.end()) it->second.owner = owner;
}

void GMPS_Physim_Chipmunk::collider_instantiate_box_collider(const uint64_t& id, kv_vec2 size) {
    GMPS_ColliderInfo* info = _collider_ready_for_shapes(id, __func__);
    if (!info) return;
    // Written as !(x > 0) so that not-a-number is rejected too.
    if (!is_finite(size) || !(size.x > 0) || !(size.y > 0)) {
        kv_print("%s(): the size must be finite and positive\n", __func__);
        return;
    }
    GMPS_BodyInfo& body = _gmps_bodies.at(info->body_parent);
    info->kind = GMPS_COLLIDER_BOX;
    // Centred on the body, with no corner rounding.
    info->shape = cpBoxShapeNew(body.body, size.x, size.y, 0.0);
    _add_collider_shape(*info, info->shape);
    // Defaults for a new shape: mass 1, friction 1 and elasticity 0.
    collider_set_physical_material(id, {1.0f, 1.0f});
    collider_set_physical_material2(id, {1.0f, 0.0f});
    // kind was already set before the material calls; _finish_collider sets it again and lists the
    // collider on its body.
    _finish_collider(*info, body, GMPS_COLLIDER_BOX);
}

void GMPS_Physim_Chipmunk::collider_instantiate_circle_collider(const uint64_t& id, float radius) {
    GMPS_ColliderInfo* info = _collider_ready_for_shapes(id, __func__);
    if (!info) return;
    if (!std::isfinite(radius) || !(radius > 0)) {
        kv_print("%s(): the radius must be finite and positive\n", __func__);
        return;
    }
    GMPS_BodyInfo& body = _gmps_bodies.at(info->body_parent);
    info->kind = GMPS_COLLIDER_CIRCLE;
    // Centred on the body origin.
    info->shape = cpCircleShapeNew(body.body, radius, cpvzero);
    _add_collider_shape(*info, info->shape);
    collider_set_physical_material(id, {1.0f, 1.0f});
    collider_set_physical_material2(id, {1.0f, 0.0f});
    _finish_collider(*info, body, GMPS_COLLIDER_CIRCLE);
}

void GMPS_Physim_Chipmunk::collider_instantiate_poly_collider(const uint64_t& id, const kv_PolyData& points) {
    GMPS_ColliderInfo* info = _collider_ready_for_shapes(id, __func__);
    if (!info) return;
    std::vector<cpVect> verts;
    verts.reserve(points.size());
    // Every point is checked before any shape is made. A refusal leaves the collider without
    // shapes, free to be tried again.
    for (kv_vec2 p : points) {
        if (!is_finite(p)) {
            kv_print("%s(): value is not finite\n", __func__);
            return;
        }
        verts.push_back(to_cp(p));
    }
    // Example: three collinear points hull to a segment of area 0 and are refused here instead of
    // reaching the library. Fewer than three points also give 0.
    if (hull_area(verts) < MIN_SHAPE_AREA) {
        kv_print("%s(): the polygon has no area\n", __func__);
        return;
    }
    GMPS_BodyInfo& body = _gmps_bodies.at(info->body_parent);
    info->kind = GMPS_COLLIDER_POLY;
    // Given identity placement and no rounding; the library builds the convex hull of the points,
    // so a concave outline becomes its hull.
    info->shape = cpPolyShapeNew(body.body, static_cast<int>(verts.size()), verts.data(), cpTransformIdentity, 0.0);
    _add_collider_shape(*info, info->shape);
    collider_set_physical_material(id, {1.0f, 1.0f});
    collider_set_physical_material2(id, {1.0f, 0.0f});
    _finish_collider(*info, body, GMPS_COLLIDER_POLY);
}

void GMPS_Physim_Chipmunk::collider_instantiate_multri_collider(const uint64_t& id, const kv_TriPolygon& polygon) {
    GMPS_ColliderInfo* info = _collider_ready_for_shapes(id, __func__);
    if (!info) return;
    // Every index and point is checked first, so one bad triangle refuses the whole polygon before
    // any shape exists.
    const auto point_count = static_cast<int64_t>(polygon.points.size());
    for (const auto& tri : polygon.triangles) {
        for (int32_t index : tri) {
            if (index < 0 || index >= point_count) {
                kv_print("%s(): triangle index %d is outside the %lld points\n", __func__, index,
                         static_cast<long long>(point_count));
                return;
            }
            if (!is_finite(polygon.points[static_cast<size_t>(index)])) {
                kv_print("%s(): value is not finite\n", __func__);
                return;
            }
        }
    }
    GMPS_BodyInfo& body = _gmps_bodies.at(info->body_parent);
    size_t skipped = 0;
    for (const auto& tri : polygon.triangles) {
        const cpVect verts[3] = {to_cp(polygon.points[static_cast<size_t>(tri[0])]),
                                 to_cp(polygon.points[static_cast<size_t>(tri[1])]),
                                 to_cp(polygon.points[static_cast<size_t>(tri[2])])};
        // Half the cross product is the triangle's area. Slivers below the threshold are skipped
        // one by one instead of refusing the polygon.
        if (std::fabs(cross(verts[0], verts[1], verts[2])) * 0.5 < MIN_SHAPE_AREA) {
            ++skipped;
            continue;
        }
        cpShape* shape = cpPolyShapeNew(body.body, 3, verts, cpTransformIdentity, 0.0);
        _add_collider_shape(*info, shape);
        // Each triangle becomes its own shape in the collider's list; the single-shape field stays
        // null.
        info->shapes.push_back(shape);
    }
    if (skipped)
        kv_print("%s(): %llu triangles without area were left out\n", __func__, static_cast<unsigned long long>(skipped));
    // Finished even when every triangle was skipped, which leaves a built collider with no shapes.
    // No default material is applied here, unlike the other kinds.
    _finish_collider(*info, body, GMPS_COLLIDER_MULTRI);
}

void GMPS_Physim_Chipmunk::collider_set_physical_material(const uint64_t& id, std::pair<float, float> material) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return;
    // The first value must be finite and not negative; the second only finite.
    if (!std::isfinite(material.first) || material.first < 0 || !std::isfinite(material.second)) {
        kv_print("%s(): the mass must be finite and not negative\n", __func__);
        return;
    }
    if (_busy(__func__)) return;
    GMPS_ColliderInfo& info = it->second;
    // Both values are kept on the record, but only the first goes to the shapes.
    info.mass[0] = material.first;
    info.mass[1] = material.second;
    for_each_shape(info, [&](cpShape* s) { cpShapeSetMass(s, material.first); });
    // A mass of 0 on the last massive shape would leave a dynamic body without mass; the stored
    // body material is put back then.
    _keep_body_simulable(info.body_parent);
}

void GMPS_Physim_Chipmunk::collider_set_physical_material2(const uint64_t& id, std::pair<float, float> material) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return;
    if (!std::isfinite(material.first) || !std::isfinite(material.second) || material.first < 0 ||
        material.second < 0) {
        kv_print("%s(): friction and elasticity must be finite and not negative\n", __func__);
        return;
    }
    GMPS_ColliderInfo& info = it->second;
    // Stored on the record and applied to every current shape. Unlike mass, this is not refused
    // while busy.
    info.friction = material.first;
    info.elasticity = material.second;
    for_each_shape(info, [&](cpShape* s) {
        cpShapeSetFriction(s, material.first);
        cpShapeSetElasticity(s, material.second);
    });
}

void GMPS_Physim_Chipmunk::collider_set_sensor_flag(const uint64_t& id, bool sensor) {
    if (!_has_space(__func__)) return;
    collider_set_disabled_flag(id, sensor);
}

void GMPS_Physim_Chipmunk::collider_set_disabled_flag(const uint64_t& id, bool disabled) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return;
    for_each_shape(it->second, [&](cpShape* s) {
        // True makes each shape a sensor of the sensor type, so it stops pushing and the space's
        // handler reports its overlaps with solid shapes; false turns it back. A collider without
        // shapes is left unchanged.
        cpShapeSetSensor(s, disabled);
        cpShapeSetCollisionType(s, disabled ? SENSOR_TYPE : SOLID_TYPE);
    });
}

void GMPS_Physim_Chipmunk::collider_set_filter_bitmasks(const uint64_t& id, uint32_t categories, uint32_t mask) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return;
    GMPS_ColliderInfo& info = it->second;
    // Group 0 is no group. The record keeps the filter, and the shapes that exist now take it.
    info.filter_group = 0;
    info.filter_categories = categories;
    info.filter_mask = mask;
    for_each_shape(info, [&](cpShape* s) { cpShapeSetFilter(s, cpShapeFilterNew(0, categories, mask)); });
}

void GMPS_Physim_Chipmunk::collider_delete(const uint64_t& id) {
    if (!_has_space(__func__)) return;
    const auto it = _gmps_colliders.find(id);
    if (it == _gmps_colliders.end()) return;
    if (_busy(__func__)) return;
    // Shapes are removed and freed, but the record stays and can be given shapes again. The body
    // may need its stored mass back afterwards.
    _release_shapes(it->second, true);
    _keep_body_simulable(it->second.body_parent);
}

void GMPS_Physim_Chipmunk::collider_free(const uint64_t& id) {
    const uint64_t key = id;  // `id` may refer into the record erased below
    const auto it = _gmps_colliders.find(key);
    if (it == _gmps_colliders.end()) return;
    // A collider without shapes needs nothing from the library and is erased at once, even while
    // busy.
    if (it->second.instantiated) {
        GMPS_ColliderInfo& info = it->second;
        // Busy: the owner is cleared now and the free waits for _free_deferred.
        if (_defer_free(__func__, key, info.free_pending, _deferred_collider_frees)) {
            info.owner = nullptr;
            return;
        }
        collider_delete(key);
    }
    _gmps_colliders.erase(key);
}

// ---- bodies ----

uint64_t GMPS_Physim_Chipmunk::body_create(int32_t type) {
    cpBody* body = nullptr;
    switch (type) {
        // A dynamic body starts with mass and moment 1, so the library can step it before any
        // material is given.
        case GMPS_BODY_DYNAMIC: body = cpBodyNew(1.0, 1.0); break;
        case GMPS_BODY_STATIC: body = cpBodyNewStatic(); break;
        case GMPS_BODY_KINEMATIC: body = cpBodyNewKinematic(); break;
        // 0 tells the caller that no body was made.
        default: kv_print("%s(): unknown body type %d\n", __func__, type); return 0;
    }
    const uint64_t id = _next_body_id++;
    GMPS_BodyInfo info;
    info.id = id;
    info.type = type;
    info.body = body;
    auto [it, inserted] = _gmps_bodies.emplace(id, std::move(info));
    // The library body points back at its record.
    cpBodySetUserData(body, &it->second);
    return id;
}

void GMPS_Physim_Chipmunk::body_set_owner(const uint64_t& id, gm_PhysicsBody* owner) {
    if (!_has_space(__func__)) return;
    if (GMPS_BodyInfo* info = _find_body(id, __func__)) info->owner = owner;
}

void GMPS_Physim_Chipmunk::body_set_physical_material(const uint64_t& id, std::pair<float, float> material) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    // Only dynamic bodies take a material; static and kinematic ones are skipped without a
    // message.
    if (!info || info->type != GMPS_BODY_DYNAMIC) return;
    if (!std::isfinite(material.first) || !std::isfinite(material.second) || !(material.first > 0) ||
        !(material.second > 0)) {
        kv_print("%s(): mass and moment must be finite and positive\n", __func__);
        return;
    }
    if (_busy(__func__)) return;
    // The stored pair is what _keep_body_simulable restores when the body's shapes leave it
    // without mass.
    cpBodySetMass(info->body, material.first);
    cpBodySetMoment(info->body, material.second);
    info->mass = material.first;
    info->moment = material.second;
}

void GMPS_Physim_Chipmunk::body_instantiate(const uint64_t& id) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (info->instantiated) {
        kv_print("%s(): body is already in the physics space\n", __func__);
        return;
    }
    if (_busy(__func__)) return;
    cpSpaceAddBody(_space, info->body);
    info->instantiated = true;
    // Runs after the body is marked as in the space. It gives a dynamic body mass and moment 1 and
    // records them as its fallback material.
    body_set_physical_material(id, {1.0f, 1.0f});
}

void GMPS_Physim_Chipmunk::body_delete(const uint64_t& id) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (_busy(__func__)) return;
    // Every collider listed on the body loses its shapes first, while the body still exists. Their
    // records stay for their owners to free.
    for (const uint64_t collider_id : info->colliders)
        if (_gmps_colliders.count(collider_id)) collider_delete(collider_id);
    // A body that never entered the space is only freed: removing it would abort.
    if (info->instantiated && cpSpaceContainsBody(_space, info->body)) cpSpaceRemoveBody(_space, info->body);
    cpBodyFree(info->body);
    // The record keeps a null body, which _find_live_body refuses, until body_free.
    info->body = nullptr;
    info->instantiated = false;
}

void GMPS_Physim_Chipmunk::body_free(const uint64_t& id) {
    const uint64_t key = id;  // `id` may refer into the record erased below
    GMPS_BodyInfo* info = _find_body(key, __func__);
    if (!info) return;
    // An instantiated body may be deferred while busy; one outside the space is freed at once.
    if (info->instantiated) {
        if (_defer_free(__func__, key, info->free_pending, _deferred_body_frees)) {
            info->owner = nullptr;
            return;
        }
        body_delete(key);
    } else if (info->body) {
        cpBodyFree(info->body);  // never instantiated, or taken out when its space went
    }
    // Collider records naming this body stay until they are freed; their parent look-ups fail from
    // now on.
    _gmps_bodies.erase(key);
}

void GMPS_Physim_Chipmunk::body_set_position(const uint64_t& id, kv_vec2 position) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (!is_finite(position)) {
        kv_print("%s(): value is not finite\n", __func__);
        return;
    }
    // Only a body in the space is refused while busy; one outside it is set directly and not
    // re-indexed.
    if (info->instantiated && _busy(__func__)) return;
    cpBodySetPosition(info->body, to_cp(position));
    // Re-indexed at once so that queries of the same tick see the new place.
    if (info->instantiated) cpSpaceReindexShapesForBody(_space, info->body);
}

void GMPS_Physim_Chipmunk::body_set_angle(const uint64_t& id, float degrees) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (!std::isfinite(degrees)) {
        kv_print("%s(): value is not finite\n", __func__);
        return;
    }
    if (info->instantiated && _busy(__func__)) return;
    // Degrees to radians, computed in double.
    cpBodySetAngle(info->body, degrees * DEG_TO_RAD);
    if (info->instantiated) cpSpaceReindexShapesForBody(_space, info->body);
}

void GMPS_Physim_Chipmunk::body_set_velocity(const uint64_t& id, kv_vec2 velocity) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (!is_finite(velocity)) {
        kv_print("%s(): value is not finite\n", __func__);
        return;
    }
    // Set even on a body that is not yet in the space, and not refused while busy.
    cpBodySetVelocity(info->body, to_cp(velocity));
}

void GMPS_Physim_Chipmunk::body_apply_impulse(const uint64_t& id, kv_vec2 impulse, kv_vec2 world_point) {
    if (!_has_space(__func__)) return;
    GMPS_BodyInfo* info = _find_live_body(id, __func__);
    if (!info) return;
    if (!is_finite(impulse) || !is_finite(world_point)) {
        kv_print("%s(): value is not finite\n", __func__);
        return;
    }
    // The world point sets where the impulse acts, so a point off the centre of mass also spins
    // the body.
    cpBodyApplyImpulseAtWorldPoint(info->body, to_cp(impulse), to_cp(world_point));
}

kv_vec2 GMPS_Physim_Chipmunk::body_get_position(const uint64_t& id) {
    if (!_has_space(__func__)) return NAN_VEC2;
    const auto it = _gmps_bodies.find(id);
    // Unlike the setters, this reads a body outside the space as not-a-number: never instantiated,
    // deleted or detached with its space.
    if (it == _gmps_bodies.end() || !it->second.instantiated) {
        kv_print("body_get_position: body not found\n");
        return NAN_VEC2;
    }
    return to_kv(cpBodyGetPosition(it->second.body));
}

float GMPS_Physim_Chipmunk::body_get_angle(const uint64_t& id) {
    if (!_has_space(__func__)) return NAN;
    const auto it = _gmps_bodies.find(id);
    if (it == _gmps_bodies.end() || !it->second.instantiated) {
        kv_print("body_get_angle: body not found\n");
        return NAN;
    }
    // Radians from the library back to degrees.
    return static_cast<float>(cpBodyGetAngle(it->second.body) * RAD_TO_DEG);
}

kv_vec2 GMPS_Physim_Chipmunk::body_get_velocity(const uint64_t& id) {
    if (!_has_space(__func__)) return NAN_VEC2;
    const auto it = _gmps_bodies.find(id);
    if (it == _gmps_bodies.end() || !it->second.instantiated) {
        kv_print("body_get_velocity: body not found\n");
        return NAN_VEC2;
    }
    return to_kv(cpBodyGetVelocity(it->second.body));
}
