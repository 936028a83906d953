#include "libgame/client/s2_prediction.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "kavel/gm_physics.h"
#include "kavel/kv_mathfunc.h"
#include "kavel/gmps/physim_chipmunk.h"
#include "libgame/sim2/s2_vcc.h"

namespace {

// The colliders of static bodies at `object` and below, depth first as the process pass goes.
void collect_static_colliders(gm_Object* object, std::vector<gm_Collider*>& out) {
    if (auto* collider = dynamic_cast<gm_Collider*>(object);
        collider && collider->collider_id != 0 && dynamic_cast<gm_StaticBody*>(collider->body))
        out.push_back(collider);
    for (gm_Object* child : object->children) collect_static_colliders(child, out);
}

}  // namespace

Sim_OwnPrediction::Sim_OwnPrediction() : _physics(std::make_unique<GMPS_Physim_Chipmunk>()) {
    _physics->space_create();
    // The server's character: a dynamic body with one circle, as Sim_DuvedCharacter makes it.
    _body = _physics->body_create(GMPS_BODY_DYNAMIC);
    _physics->body_instantiate(_body);
    _collider = _physics->collider_create(_body);
    _physics->collider_instantiate_circle_collider(_collider, CHARACTER_RADIUS);
    _physics->collider_set_physical_material(_collider, {1.0f, 1.0f});
    _physics->collider_set_physical_material2(_collider, {0.0f, 0.0f});
    _physics->collider_set_filter_bitmasks(_collider, Sim_DuvedCharacter::COLLIDER_CATEGORY,
                                           Sim_DuvedCharacter::COLLIDER_MASK);
}

Sim_OwnPrediction::~Sim_OwnPrediction() {
    _clear_statics();
    _physics->collider_free(_collider);
    _physics->body_free(_body);
    _physics->space_destroy();
}

void Sim_OwnPrediction::_clear_statics() {
    for (uint64_t id : _static_colliders) _physics->collider_free(id);
    for (uint64_t id : _static_bodies) _physics->body_free(id);
    _static_colliders.clear();
    _static_bodies.clear();
}

void Sim_OwnPrediction::build(gm_Object* map_root) {
    _clear_statics();
    reset();
    _GMPS_Physim_API* world = gmps_get_physim_api();
    if (!map_root || !world) return;
    // Built as the map builds them, so that the space's index has the same layout as the
    // server's and contacts are found and resolved in the same order: every shape made at the
    // origin in the order they were made (sensors too, which stop nothing but take their place
    // in the index), then the bodies moved to their places in the order the process pass moves them.
    std::vector<gm_Collider*> in_tree_order;
    collect_static_colliders(map_root, in_tree_order);
    std::vector<gm_Collider*> in_made_order = in_tree_order;
    std::sort(in_made_order.begin(), in_made_order.end(),
              [](const gm_Collider* a, const gm_Collider* b) { return a->collider_id < b->collider_id; });
    std::unordered_map<const gm_Collider*, uint64_t> body_of;
    for (gm_Collider* source : in_made_order) {
        const uint64_t body = _physics->body_create(GMPS_BODY_STATIC);
        _physics->body_instantiate(body);
        const uint64_t collider = _physics->collider_create(body);
        if (auto* box = dynamic_cast<gm_BoxCollider*>(source))
            _physics->collider_instantiate_box_collider(collider, box->size);
        else if (auto* circle = dynamic_cast<gm_CircleCollider*>(source))
            _physics->collider_instantiate_circle_collider(collider, circle->radius);
        else if (auto* poly = dynamic_cast<gm_TriPolyCollider*>(source))
            _physics->collider_instantiate_multri_collider(collider, kv_TriPolygon{poly->points, poly->triangles});
        _physics->collider_set_physical_material(collider, source->material);
        _physics->collider_set_physical_material2(collider, source->material2);
        _physics->collider_set_filter_bitmasks(collider, source->categories, source->mask);
        _physics->collider_set_sensor_flag(collider, source->sensor);
        _physics->collider_set_disabled_flag(collider, source->disabled);
        body_of[source] = body;
        _static_bodies.push_back(body);
        _static_colliders.push_back(collider);
    }
    for (const gm_Collider* source : in_tree_order) {
        _physics->body_set_position(body_of[source], world->body_get_position(source->body->body_id));
        _physics->body_set_angle(body_of[source], world->body_get_angle(source->body->body_id));
    }
}

void Sim_OwnPrediction::reset() {
    _motion = Sim_Motion();
    _has_state = false;
    _dead = false;
    _life_count = 0;
    _recoil_seconds_left = 0.0f;
    _acknowledged = 0;
    _sequence = 0;
    _position = _offset = {0, 0};
    _predicted.fill({});
}

void Sim_OwnPrediction::_simulate(const InputRecord& input) {
    _motion.step_motion(input, true, _recoil_seconds_left > 0.0f, FIXED_STEP);
    _physics->body_set_velocity(_body, _motion.new_velocity);
    _physics->collider_set_disabled_flag(_collider, _motion.heavy_knockback);
    _physics->iterate(FIXED_STEP);
    _motion.velocity = _physics->body_get_velocity(_body);
    _position = _physics->body_get_position(_body);
    // The server's slowdown timer runs out the same way and ends the slowdown.
    if (_recoil_seconds_left > 0.0f) {
        _recoil_seconds_left -= FIXED_STEP;
        if (_recoil_seconds_left <= 0.0f) {
            _recoil_seconds_left = 0.0f;
            _motion.recoil_slowdown = 0.0f;
        }
    }
}

void Sim_OwnPrediction::_record() {
    KelNet_MoveState& state = _predicted[_sequence % _predicted.size()];
    state.input_sequence = _sequence;
    state.dead = _dead;
    state.life_count = _life_count;
    state.position = _position;
    _motion.write_move_state(state);
    state.recoil_seconds_left = _recoil_seconds_left;
}

bool Sim_OwnPrediction::_predicted_as(const KelNet_MoveState& server) const {
    KelNet_MoveState predicted = _predicted[server.input_sequence % _predicted.size()];
    if (predicted.input_sequence != server.input_sequence) return false;
    // The server counts the slowdown down with a timer, the prediction by steps: within half a
    // step they end it at the same tick.
    if (std::fabs(predicted.recoil_seconds_left - server.recoil_seconds_left) < FIXED_STEP * 0.5f)
        predicted.recoil_seconds_left = server.recoil_seconds_left;
    return predicted == server;
}

void Sim_OwnPrediction::step(const KelNet_SentInput& sent) {
    if (!_has_state || _dead || sent.sequence <= _sequence) return;
    _sequence = sent.sequence;
    _simulate(sent.input);
    _record();
}

void Sim_OwnPrediction::reconcile(const KelNet_MoveState& state, const std::deque<KelNet_SentInput>& sent) {
    if (_has_state && state.input_sequence < _acknowledged) return;
    ++_counters.states;
    // Where the server agrees with the prediction, the private space goes on untouched: going
    // back would cut its positions to the state's floats and give its contacts the impulses of
    // steps ahead of the server's, and the replay would drift from the server's along walls.
    if (_has_state && !_dead && _predicted_as(state)) {
        _acknowledged = state.input_sequence;
        ++_counters.corrections;
        _counters.last_error = 0.0f;
        return;
    }
    const std::optional<kv_vec2> drawn_before = drawn_position();
    const bool respawned = _has_state && state.life_count != _life_count;

    _has_state = true;
    _acknowledged = state.input_sequence;
    _dead = state.dead;
    _life_count = state.life_count;
    _recoil_seconds_left = state.recoil_seconds_left;
    _motion.read_move_state(state);
    _physics->body_set_position(_body, state.position);
    _physics->body_set_velocity(_body, state.velocity);
    _position = state.position;
    _sequence = state.input_sequence;
    _record();

    if (!_dead) {
        for (const KelNet_SentInput& input : sent) {
            if (input.sequence <= _sequence) continue;
            _sequence = input.sequence;
            _simulate(input.input);
            _record();
        }
    }

    if (!drawn_before || _dead || respawned) {
        _offset = {0, 0};
        return;
    }
    const kv_vec2 error = *drawn_before - _position;
    ++_counters.corrections;
    _counters.last_error = kv_length(error - _offset);
    if (_counters.last_error > SNAP_DISTANCE) {
        ++_counters.snaps;
        _offset = {0, 0};
    } else {
        _offset = error;
    }
}

void Sim_OwnPrediction::frame(float dt) {
    if (!(dt > 0.0f)) return;
    _offset = _offset * std::exp(-SMOOTHING_RATE * dt);
    if (kv_length(_offset) < 0.01f) _offset = {0, 0};
}

std::optional<kv_vec2> Sim_OwnPrediction::drawn_position() const {
    if (!_has_state || _dead) return std::nullopt;
    return _position + _offset;
}
