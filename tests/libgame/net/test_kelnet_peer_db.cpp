/*
 * Drives the peer database through RecordingGame, one object hooked in as both the game mode and
 * the world, and checks both the sequence of hook calls it logs and the exact text printed to
 * stdout. Each test starts with the record registry up and both hook sets pointed at the fixture's
 * double. Teardown unhooks them, empties the peer table and shuts the registry, so no peer or hook
 * outlives a test. The cases cover duplicate and unknown ids, when computer peers join, the order
 * of character creation and removal, claiming and confirming user ids, and the queues of raised
 * effects.
 */
#include <gtest/gtest.h>

#include "libgame/net/kelnet_peer_db.h"
#include "tests/support/kelnet_packets.h"
#include "tests/support/test_env.h"

namespace {

// Records what the peer database tells the game mode and the world space.
struct RecordingGame : KelNet_GameModeHooks, KelNet_WorldHooks {
    // Hook calls as text, in the order they arrive; tests compare the whole list, so an extra or
    // missing call fails them.
    std::vector<std::string> calls;
    // Four slots whose addresses serve as character pointers; ids equal modulo 4 get the same
    // slot, and nothing in these tests reads through them.
    int character_storage[4] = {};

    void peer_joined(uint16_t id) override { calls.push_back("joined " + std::to_string(id)); }
    void peer_left(uint16_t id) override { calls.push_back("left " + std::to_string(id)); }
    void user_cache_poll(uint16_t id, int32_t user) override {
        calls.push_back("poll " + std::to_string(id) + " " + std::to_string(user));
    }
    Sim_DuvedCharacter* create_character_controller(uint16_t id, bool is_cpu) override {
        calls.push_back("create " + std::to_string(id) + (is_cpu ? " cpu" : " human"));
        // Gives the peer a non-null pointer without building a real character.
        return reinterpret_cast<Sim_DuvedCharacter*>(&character_storage[id % 4]);
    }
    void delete_character_controller(uint16_t id) override { calls.push_back("delete " + std::to_string(id)); }
};

class KelNetPeerDB : public ::testing::Test {
protected:
    void SetUp() override {
        pkt_registry_init();
        // The same object takes both hook roles, so game-mode and world calls interleave in one
        // log.
        kelnet_set_game_mode_hooks(&game);
        kelnet_set_world_hooks(&game);
    }
    void TearDown() override {
        // Hooks are dropped first: game is a fixture member destroyed after TearDown, so the
        // database must not keep pointing at it.
        kelnet_set_game_mode_hooks(nullptr);
        kelnet_set_world_hooks(nullptr);
        // The records' characters are stand-ins: only the table's entries go.
        kd_clear_peer_table();
        pkt_registry_shutdown();
    }
    RecordingGame game;
    // Collects stdout between start() and stop(), letting tests compare printed diagnostics
    // exactly.
    kd_StdoutCapture cap;
};

}  // namespace

// The second create with id 5 returns null and prints an error after the first call's message. The
// stored peer stays the first one, with its is_cpu of 0, and the game hears one join.
TEST_F(KelNetPeerDB, DuplicateCreationIsReportedAndChangesNothing) {
    cap.start();
    KelPeer* first = create_peer(5, 0, 0);
    KelPeer* second = create_peer(5, 1, 1);
    const std::string printed = cap.stop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(get_peer(5), first);
    EXPECT_EQ(first->is_cpu, 0);
    EXPECT_EQ(printed,
              "Created kel peer object!\n"
              "[KelNet]::ERROR: PeerDB already contains entry with ID: 5\n\tAt: create_peer()\n");
    EXPECT_EQ(game.calls, std::vector<std::string>{"joined 5"});
}

// A human peer with third argument 0 still joins; computer peers (second argument 1) join only
// when the third argument is 1.
TEST_F(KelNetPeerDB, ComputerPeersJoinTheGameOnlyWhenActive) {
    create_peer(1, 0, 0);
    create_peer(2, 1, 0);
    create_peer(3, 1, 1);
    EXPECT_EQ(game.calls, (std::vector<std::string>{"joined 1", "joined 3"}));
    // Every peer leaves through the game mode, inactive computer players included.
    delete_peer(2);
    EXPECT_EQ(game.calls.back(), "left 2");
    EXPECT_EQ(get_peer(2), nullptr);
    // Of three peers one is gone, leaving two.
    EXPECT_EQ(peer_count(), 2u);
}

// Deleting an id that is not in the table prints an error and calls no hook; a known id prints
// only the deletion line.
TEST_F(KelNetPeerDB, UnknownDeletionIsReportedWithoutTellingTheGame) {
    cap.start();
    delete_peer(42);
    EXPECT_EQ(cap.stop(), "[KelNet]::ERROR: PeerDB does not contain entry with ID: 42\n\tAt: delete_peer()\n");
    EXPECT_TRUE(game.calls.empty());

    create_peer(42, 0, 0);
    cap.start();
    delete_peer(42);
    EXPECT_EQ(cap.stop(), "Deleted kel peer object!\n");
}

// A second vcc_instantiate returns the character already made and prints a condition report
// instead of asking the world again, so the log shows one create per peer. destroy_vcc asks for
// one delete, and a repeat adds nothing to the log.
TEST_F(KelNetPeerDB, CharacterIsCreatedOnceAndDestroyedBeforeThePeerLeaves) {
    KelPeer* human = create_peer(1, 0, 0);
    KelPeer* bot = create_peer(2, 1, 1);
    Sim_DuvedCharacter* character = human->vcc_instantiate();
    ASSERT_NE(character, nullptr);
    cap.start();
    EXPECT_EQ(human->vcc_instantiate(), character);
    const std::string printed = cap.stop();
    EXPECT_NE(printed.find("[COND_TRUE: vcc != nullptr]"), std::string::npos) << printed;
    // The report is exactly two lines.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
    bot->vcc_instantiate();

    human->destroy_vcc();
    EXPECT_EQ(human->get_vcc(), nullptr);
    human->destroy_vcc();  // nothing left to delete
    delete_peer(1);
    EXPECT_EQ(game.calls, (std::vector<std::string>{"joined 1", "joined 2", "create 1 human", "create 2 cpu",
                                                    "delete 1", "left 1"}));
}

// For an unknown id the call prints a failed-condition report naming the table lookup. For a known
// peer the first user id sticks, a later one is ignored, and the game polls once with the id kept.
TEST_F(KelNetPeerDB, UserIdIsTakenOnceFromAKnownPeer) {
    cap.start();
    set_peer_user_id(9, 100);
    EXPECT_NE(cap.stop().find("[COND_NULL: _peer_table.count(p_peer_id)]"), std::string::npos);

    KelPeer* peer = create_peer(9, 0, 0);
    set_peer_user_id(9, 100);
    set_peer_user_id(9, 200);
    EXPECT_EQ(peer->user_id, 100);
    EXPECT_EQ(game.calls, (std::vector<std::string>{"joined 9", "poll 9 100"}));
}

// One account plays from one connection: a user id another peer holds is refused (that peer
// plays as a guest), and only a confirmed claim reaches the game mode.
TEST_F(KelNetPeerDB, AUserIdInPlayIsRefusedToASecondPeerAndCountsOnlyOnceConfirmed) {
    for (uint16_t id : {1, 2, 3}) create_peer(id, 0, 0);
    EXPECT_TRUE(claim_peer_user_id(1, 100));
    cap.start();
    // Peer 1 already holds 100, so peer 2 is refused, the message appears once and its user id
    // stays 0.
    EXPECT_FALSE(claim_peer_user_id(2, 100));
    EXPECT_EQ(kd_count_of(cap.stop(), "user 100 is already in play on peer 1; peer 2 plays as a guest\n"), 1u);
    EXPECT_EQ(get_peer(2)->user_id, 0);
    EXPECT_FALSE(claim_peer_user_id(2, 100)) << "a peer's user id is taken once";
    // Neither a confirmation with a different id (555 against the claimed 100) nor one for a
    // refused claim reaches the game.
    confirm_peer_user_id(1, 555);
    confirm_peer_user_id(2, 100);
    EXPECT_EQ(game.calls, (std::vector<std::string>{"joined 1", "joined 2", "joined 3"})) << "nothing confirmed yet";
    // Confirming the id peer 1 claimed is what triggers the poll.
    confirm_peer_user_id(1, 100);
    EXPECT_EQ(game.calls.back(), "poll 1 100");
    // A claim the service did not vouch for is given up, and the id is free again.
    EXPECT_TRUE(claim_peer_user_id(3, 300));
    // Releasing resets the peer's user id to 0 and frees the id.
    release_peer_user_id(3, 300);
    EXPECT_EQ(get_peer(3)->user_id, 0);
    delete_peer(1);
    // Once peer 1 is deleted, 100 can be claimed by a new peer.
    EXPECT_TRUE(claim_peer_user_id(create_peer(4, 0, 0)->peer_id, 100));
}

// Broadcast and targeted effects queue separately, each in the order raised. Broadcasts carry
// target 0 and targeted ones their peer id, and each take_ call empties its own queue.
TEST_F(KelNetPeerDB, EffectsLeaveInTheOrderRaised) {
    broadcast_effect(EFFECT_SHOT, 3, pkt_effect_shot(1, 2, 3, {4, 5}));
    send_effect(3, EFFECT_ROOF, 0, pkt_effect_id_flag(11, 0));
    broadcast_effect(EFFECT_HEALTH, 3, pkt_effect_value(50));
    send_effect(4, EFFECT_PROGRESS, 0, pkt_effect_value(2));
    broadcast_effect(EFFECT_MARK, 0, pkt_effect_position_flag({0, 0}, 1));

    const std::vector<EffectRecord> broadcasts = take_broadcast_effects();
    const std::vector<EffectRecord> targeted = take_targeted_effects();
    ASSERT_EQ(broadcasts.size(), 3u);
    EXPECT_EQ(pkt_effect_kind(broadcasts[0]), EFFECT_SHOT);
    EXPECT_EQ(pkt_effect_kind(broadcasts[1]), EFFECT_HEALTH);
    EXPECT_EQ(pkt_effect_kind(broadcasts[2]), EFFECT_MARK);
    // The raw kind field holds the 16-bit pattern 0xFFFF while pkt_effect_kind maps it back to
    // EFFECT_MARK, so kinds are compared through pkt_effect_kind.
    EXPECT_EQ(broadcasts[2].kind, 0xFFFF);
    for (const EffectRecord& e : broadcasts) EXPECT_EQ(e.target, 0);
    EXPECT_EQ(broadcasts[0].subject, 3);
    ASSERT_EQ(targeted.size(), 2u);
    EXPECT_EQ(targeted[0].target, 3);
    EXPECT_EQ(pkt_effect_kind(targeted[0]), EFFECT_ROOF);
    EXPECT_EQ(targeted[1].target, 4);
    EXPECT_EQ(targeted[1].payload, pkt_effect_value(2));

    EXPECT_TRUE(take_broadcast_effects().empty());
    EXPECT_TRUE(take_targeted_effects().empty());
}
