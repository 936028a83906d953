// The engine-game boundary: the seven operations through which the engine drives the game,
// and the two entry functions that create and destroy the game's execution head.
// Every way across the boundary is in this file.
#pragma once

class GameAPI {
public:
    GameAPI() = default;
    GameAPI(const GameAPI&) = delete;
    GameAPI& operator=(const GameAPI&) = delete;

    virtual void game_init() = 0;
    // Each frame before its fixed steps, with the window's events of the last frame read: what
    // the steps act on (the player's controls) is taken here, so that a key goes out in the
    // first step after it.
    virtual void game_frame_begin() = 0;
    virtual void game_frame() = 0;
    virtual void game_tick() = 0;
    virtual void game_post_tick() = 0;
    virtual void game_frame_end() = 0;
    virtual void game_shutdown() = 0;

    // Unregisters this instance when it is the engine's current game API. Heads release
    // their own resources in game_shutdown; the destructor is virtual so that deleting a
    // head through this interface frees the whole object.
    virtual ~GameAPI();
};

// Called by the game entry functions with the head (or null when it goes away).
using kv_game_api_callback = void (*)(GameAPI* api);
using kv_game_entry_fn = void (*)(kv_game_api_callback callback);

// The engine's current game API (null: every game call is skipped).
GameAPI* kv_get_game_api();
