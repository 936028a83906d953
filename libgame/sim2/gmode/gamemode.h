// The rules of a match. The world space creates the active game mode when it initialises,
// starts it once and ticks it at the start of every fixed tick.
#pragma once

class GameMode {
public:
    virtual ~GameMode() = default;
    // Once, after the world's containers exist.
    virtual void start() = 0;
    // Every fixed tick, after the projectiles moved and before input is read.
    virtual void tick(float dt) = 0;
};
