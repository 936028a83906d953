// The UI library without back-ends, as the UI tests run it: the engine's context and font table
// on a display of the given size, keys mapped one to one onto the first key slots (as a back-end
// maps its own codes), 60 frames a second, and the font atlas built so that frames can start.
#pragma once

#include "kavel/kv_types.h"

void kd_headless_ui_setup(kv_vec2 display_size);
