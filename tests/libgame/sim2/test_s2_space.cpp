/*
 * Checks Sim_WorldSpace's visibility rules, its alt-space registry, its sub-serial state and its
 * character and weapon tables. FakeInterior stands in for a building: a registered alt-space
 * parent that characters enter by adding its id to alternative_spaces. The visibility tests place
 * viewer peer 1, a target and sometimes a wall, tick, and then read snapshot(1) to see which
 * characters are hidden, heard or cued. The sub-serial test compares a full build with the deltas
 * taken after each change and tick. The table test covers lookups of missing entries, double
 * registration, deletion of free weapons and peer removal.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavel/kv_wtree.h"
#include "tests/support/sim_harness.h"
#include "tests/support/test_env.h"

namespace {

// Alt-space parent whose name, position and squared pop-in distance are fixed at construction. The
// world reports its assigned id through set_altspace_parent_id.
class FakeInterior : public Sim_AltSpaceParent {
public:
    FakeInterior(kv_str p_name, kv_vec2 p_position, float popin) : _name(std::move(p_name)), _position(p_position), _popin(popin) {}
    kv_str get_altspace_name() const override { return _name; }
    kv_vec2 get_altspace_position() const override { return _position; }
    // Returned as given. The proximity test passes 400 * 400 and gets cues with peer 1 standing
    // 300 units from the house; the other tests pass 1.
    float get_popin_distance_squared() const override { return _popin; }
    void set_altspace_parent_id(uint16_t id) override { parent_id = id; }
    uint16_t parent_id = 0;

private:
    kv_str _name;
    kv_vec2 _position;
    float _popin;
};

// Points into state.characters, so it is valid only while that state lives. It is nullptr when the
// character is left out, as dead ones are.
const CharacterRecord* find_character(const WorldStateRecord& state, int16_t id) {
    for (const CharacterRecord& c : state.characters)
        if (c.sim_id == id) return &c;
    return nullptr;
}

// Viewer 1 at (0, 0), character 2 at (300, 0); a wall at x = 150 when `wall`; each may be inside
// the interior around character 2.
TEST(SimWorldVisibility, WhoIsHiddenFromWhom) {
    // Only the second case hides the target: it is inside, the viewer is outside, and the wall at
    // x 150 lies between them. Without the wall, or with both characters inside, the target is
    // shown at x 300.
    const struct {
        const char* name;
        bool wall;
        bool target_inside;
        bool viewer_inside;
        bool hidden;
    } cases[] = {
        {"in the open behind a wall", true, false, false, false},
        {"inside a building seen through its wall", true, true, false, true},
        {"inside a building seen through the open door", false, true, false, false},
        {"both inside, an interior wall between", true, true, true, false},
    };
    for (const auto& c : cases) {
        kd_SimHarness sim(3);
        FakeInterior interior("p_house", {300, 0}, 1.0f);
        const uint16_t space = Sim_WorldSpace::_register_altspace_prefab_parent(&interior);
        if (c.wall) sim.add_wall({150, 0}, {10, 400});
        Sim_DuvedCharacter* viewer = sim.add_peer(1, {0, 0});
        Sim_DuvedCharacter* target = sim.add_peer(2, {300, 0});
        if (c.target_inside) target->alternative_spaces.push_back(space);
        if (c.viewer_inside) viewer->alternative_spaces.push_back(space);
        // A non-zero rotation lets the check below show that a hidden record's angle is zeroed
        // along with its position.
        target->rotation = 45.0f;
        sim.tick();

        const WorldStateRecord state = sim.snapshot(1);
        EXPECT_EQ(state.view_id, 1) << c.name;
        const CharacterRecord* record = find_character(state, 2);
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->hidden, c.hidden) << c.name;
        if (c.hidden) {
            EXPECT_EQ(record->pose, (PoseRecord{0, 0, 0})) << c.name;
        } else {
            EXPECT_NEAR(record->pose.x, 300.0f, 1e-3f) << c.name;
        }
        // The viewer never hides itself.
        EXPECT_FALSE(find_character(state, 1)->hidden);
        // The target has no movement input in these cases, and in none of them is it heard.
        EXPECT_TRUE(state.heard_positions.empty()) << c.name;
        // Unregistered each round because interior is a local that is destroyed when the iteration
        // ends.
        Sim_WorldSpace::_unregister_altspace_prefab_parent(space);
    }
}

// Peer 2 runs inside the house behind the wall, hidden from peer 1. Over 400 calls to snapshot(1)
// after one tick, its true position must be reported in more than 160 and fewer than 240 of them
// when it runs, and in none when it sneaks.
TEST(SimWorldVisibility, HiddenRunnersAreHeardInAboutHalfTheSnapshotsAndSneakersNever) {
    for (bool sneak : {false, true}) {
        kd_SimHarness sim(42);
        FakeInterior interior("p_house", {300, 0}, 1.0f);
        const uint16_t space = Sim_WorldSpace::_register_altspace_prefab_parent(&interior);
        sim.add_wall({150, 0}, {10, 400});
        sim.add_peer(1, {0, 0});
        Sim_DuvedCharacter* target = sim.add_peer(2, {300, 0});
        target->alternative_spaces.push_back(space);
        InputRecord input;
        input.move_down = true;
        input.sneak = sneak;
        sim.send_input(2, input);
        sim.tick();

        int heard = 0;
        constexpr int SNAPSHOTS = 400;
        // All snapshots are of the same tick, so whether peer 2 is heard is decided anew on each
        // snapshot call.
        for (int i = 0; i < SNAPSHOTS; ++i) {
            const WorldStateRecord state = sim.snapshot(1);
            ASSERT_TRUE(find_character(state, 2)->hidden);
            if (state.heard_positions.empty()) continue;
            ++heard;
            const kv_vec2 p = target->get_position();
            EXPECT_EQ(state.heard_positions[0], (Vec2Record{p.x, p.y}));
        }
        if (sneak)
            EXPECT_EQ(heard, 0);
        else
            EXPECT_TRUE(heard > SNAPSHOTS * 4 / 10 && heard < SNAPSHOTS * 6 / 10) << heard;
    }
}

// Peers 2 and 3 are inside the house: 2 behind the wall and 3 in the open at (0, 300). Peer 4 is
// dead. Parents registered back to back get consecutive ids, and the house is told its own id.
TEST(SimWorldVisibility, ProximityCuesAltSpaceBlockDeadAndSpectators) {
    kd_SimHarness sim(3);
    FakeInterior house("p_house", {300, 0}, 400.0f * 400.0f);
    FakeInterior shed("p_shed", {-300, 0}, 1.0f);
    const uint16_t house_id = Sim_WorldSpace::_register_altspace_prefab_parent(&house);
    const uint16_t shed_id = Sim_WorldSpace::_register_altspace_prefab_parent(&shed);
    EXPECT_EQ(house.parent_id, house_id);
    EXPECT_EQ(shed_id, house_id + 1);
    sim.add_wall({150, 0}, {10, 400});
    sim.add_peer(1, {0, 0});
    Sim_DuvedCharacter* behind_wall = sim.add_peer(2, {300, 0});
    Sim_DuvedCharacter* in_view = sim.add_peer(3, {0, 300});
    Sim_DuvedCharacter* dead = sim.add_peer(4, {0, -300});
    behind_wall->alternative_spaces.push_back(house_id);
    in_view->alternative_spaces.push_back(house_id);
    dead->kill(false);
    sim.tick();

    const WorldStateRecord state = sim.snapshot(1);
    // Four peers were added, but the dead one is left out, which leaves three records.
    EXPECT_EQ(find_character(state, 4), nullptr);
    EXPECT_EQ(state.characters.size(), 3u);
    // Near the house: a cue for each character inside, flagged when nothing hides it.
    ASSERT_EQ(behind_wall->proximity_cues.size(), 1u);
    EXPECT_FALSE(behind_wall->proximity_cues[0].flag);
    ASSERT_EQ(in_view->proximity_cues.size(), 1u);
    EXPECT_TRUE(in_view->proximity_cues[0].flag);
    // The cue's position equals (0, 0), where peer 1 stands.
    EXPECT_EQ(in_view->proximity_cues[0].position, (Vec2Record{0, 0}));

    AltSpaceRecord spaces;
    // The block holds encoded ids and names for both registered parents. The loop does not assume
    // their order and matches each name to its id.
    ASSERT_TRUE(pkt_decode_record(state.alt_space_block.data(), state.alt_space_block.size(), spaces));
    ASSERT_EQ(spaces.prefab_ids.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(spaces.names[i], spaces.prefab_ids[i] == static_cast<int16_t>(house_id) ? "p_house" : "p_shed");

    // view_id follows the viewing peer's spectate target. Peer id 99, which has no peer, gives 0.
    get_peer(1)->spectate_peer_id = 3;
    EXPECT_EQ(sim.snapshot(1).view_id, 3);
    EXPECT_EQ(sim.snapshot(99).view_id, 0);

    Sim_WorldSpace::_unregister_altspace_prefab_parent(shed_id);
    // A second unregister of the same id only prints the failed check. Once the house is
    // unregistered too, the block is empty.
    const std::string printed = kd_capture([&] { Sim_WorldSpace::_unregister_altspace_prefab_parent(shed_id); });
    EXPECT_NE(printed.find("_altspace_table.count(p_parent_id) < 1"), std::string::npos);
    Sim_WorldSpace::_unregister_altspace_prefab_parent(house_id);
    EXPECT_TRUE(sim.snapshot(1).alt_space_block.empty());
}

// Characters 1 and 2 and two free weapons are set up, then two ticks run before any build. The
// full state lists both characters and both weapons in the order they were added, and a delta
// built right after is empty. Collecting, removing a weapon and respawning each make the next
// delta carry only what changed.
TEST(SimWorldSubSerial, FullForNewcomersDeltaOnlyWithChangesRemovalsFlaggedOnce) {
    kd_SimHarness sim(3);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    sim.add_peer(2, {500, 0});
    Sim_Weapon* kept = sim.add_weapon(kd_test_weapon(100, 100, 1), {0, 0});
    Sim_Weapon* doomed = sim.add_weapon(kd_test_weapon(100, 100, 1), {800, 800});
    const auto kept_id = static_cast<int16_t>(kept->world_id);
    const auto doomed_id = static_cast<int16_t>(doomed->world_id);
    sim.tick();
    sim.tick();

    // held_weapons has one entry per character, and weapons[1] is the doomed weapon, free at (800,
    // 800).
    const SubSerialStateRecord full = Sim_WorldSpace::build_full_sub_serial_state();
    EXPECT_EQ(full.character_ids, (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(full.held_weapons.size(), 2u);
    EXPECT_EQ(full.weapon_ids, (std::vector<int16_t>{kept_id, doomed_id}));
    EXPECT_FALSE(full.weapons[1].held);
    EXPECT_EQ(full.weapons[1].position, (Vec2Record{800, 800}));
    EXPECT_EQ(Sim_WorldSpace::build_delta_sub_serial_state(), SubSerialStateRecord{}) << "nothing changed";

    // After the collect, the delta names only character 1 and the kept weapon, now held.
    ch->_sim_weapon_collect(kept);
    sim.tick();
    const SubSerialStateRecord collected = Sim_WorldSpace::build_delta_sub_serial_state();
    EXPECT_EQ(collected.character_ids, (std::vector<int16_t>{1}));
    EXPECT_EQ(collected.held_weapons[0].weapon_id, kept_id);
    ASSERT_EQ(collected.weapon_ids.size(), 1u);
    EXPECT_EQ(collected.weapon_ids[0], kept_id);
    EXPECT_TRUE(collected.weapons[0].held);

    // The changed flag is cleared first, so the assertion below shows that destroying the weapon
    // sets it.
    Sim_WorldSpace::clear_weapons_changed();
    doomed->parent->remove_child(doomed);
    doomed->destroy_subtree();
    EXPECT_TRUE(Sim_WorldSpace::get_weapons_changed());
    sim.tick();
    const SubSerialStateRecord removed = Sim_WorldSpace::build_delta_sub_serial_state();
    ASSERT_EQ(removed.weapon_ids, (std::vector<int16_t>{doomed_id}));
    // The removed weapon is sent once, with a zeroed position, held false and the last field true.
    // The delta after the next tick no longer names it.
    EXPECT_EQ(removed.weapons[0], (WeaponStateRecord{0, {0, 0}, false, true}));
    sim.tick();
    EXPECT_TRUE(Sim_WorldSpace::build_delta_sub_serial_state().weapon_ids.empty()) << "flagged once";

    // Kill and respawn together mark character 1 in the next delta.
    ch->kill(false);
    ch->respawn();
    sim.tick();
    EXPECT_EQ(Sim_WorldSpace::build_delta_sub_serial_state().character_ids, (std::vector<int16_t>{1}));

    // Only the kept weapon remains to map, with the asset name that kd_test_weapon gives.
    const WeaponAssetMapRecord map = Sim_WorldSpace::build_weapon_asset_map();
    EXPECT_EQ(map.weapon_ids, (std::vector<int16_t>{kept_id}));
    EXPECT_EQ(map.asset_ids, (std::vector<kv_str>{"w_test"}));
}

// For missing peer 5, the lookup returns nullptr and the delete only prints. Registering a weapon
// that is already registered prints a warning.
TEST(SimWorldTables, CharacterAndWeaponRegistryReports) {
    kd_SimHarness sim(3);
    Sim_DuvedCharacter* ch = sim.add_peer(1, {0, 0});
    EXPECT_EQ(Sim_WorldSpace::get_character_controller(1), ch);
    EXPECT_EQ(ch->parent, Sim_WorldSpace::get_character_container());
    std::string printed = kd_capture([] {
        EXPECT_EQ(Sim_WorldSpace::get_character_controller(5), nullptr);
        Sim_WorldSpace::delete_character_controller(5);
    });
    EXPECT_NE(printed.find("get_character_controller: peer does not exist\n"), std::string::npos);
    EXPECT_NE(printed.find("delete_character_controller: peer does not exist\n"), std::string::npos);

    Sim_Weapon* carried = sim.add_weapon(kd_test_weapon(100, 100, 1), {0, 0});
    Sim_Weapon* lying = sim.add_weapon(kd_test_weapon(100, 100, 1), {50, 0});
    ch->_sim_weapon_collect(carried);
    printed = kd_capture([&] { Sim_WorldSpace::_register_weapon_instance(lying); });
    EXPECT_NE(printed.find("has already been registered!"), std::string::npos);

    // Between games: only free weapons go; the carried one stays registered.
    Sim_WorldSpace::clear_weapons_changed();
    // Only the lying weapon is deleted; the carried one remains as the single entry, and the
    // weapons-changed flag is set.
    Sim_WorldSpace::delete_free_weapons();
    EXPECT_TRUE(Sim_WorldSpace::get_weapons_changed());
    EXPECT_EQ(Sim_WorldSpace::get_weapon_table().size(), 1u);
    EXPECT_EQ(Sim_WorldSpace::get_weapon_table().begin()->second, carried);

    // A weapon freed under a character's feet leaves its interactables.
    sim.add_weapon(kd_test_weapon(100, 100, 1), {0, 0});
    // This tick puts the new weapon at the character's feet into its interactables, and deleting
    // free weapons removes it from that list too.
    sim.tick();
    ASSERT_EQ(ch->interactables.size(), 1u);
    Sim_WorldSpace::delete_free_weapons();
    EXPECT_TRUE(ch->interactables.empty());

    // A leaving character drops what it carries into the world at its position.
    sim.remove_peer(1);
    // Removing the peer empties the character table and moves the carried weapon to the world
    // weapon container, no longer held.
    EXPECT_TRUE(Sim_WorldSpace::get_character_table().empty());
    EXPECT_EQ(carried->parent, Sim_WorldSpace::get_space_weapon_container());
    EXPECT_FALSE(carried->held);
}

}  // namespace
