// The object tree: root, registry of live objects, timer list, the process passes of the
// frame and the fixed step, the frame update that draws the tree, and the teardown.
#pragma once

#include "kavel/gm_object.h"

class gm_Timer;

gm_Object* wtree_get_root();
bool wtree_has_object_pointer(const gm_Object* object);

void wtree_init();
// Fixed-mode timers, pre-physics pass, one physics step, post-physics pass.
void wtree_fixed_step(float dt);
// Frame-mode timers, frame pass, draw-transform pass, drawing by draw index, overlays.
void wtree_frame_update();
// Frees the tree, then reports and frees every object that was never freed.
void wtree_teardown();

// Raised by the display when the window opened or its framebuffer took a new size.
void wtree_raise_window_resized();

// Called from gm_Object and gm_Timer construction and destruction.
kv_object_id _wtree_take_object_id();
void _wtree_register_object(gm_Object* object);
void _wtree_unregister_object(gm_Object* object);
void _wtree_add_timer(gm_Timer* timer);
void _wtree_remove_timer(gm_Timer* timer);
