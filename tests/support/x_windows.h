// Finding another process's top-level window by its title and asking it to close, as a window
// manager does for the close button. For tests that run the game as a process under Xvfb.
#pragma once

#include <X11/Xlib.h>

#include <string>

// The first top-level window with exactly this title; 0 when there is none.
Window kd_find_window(Display* x, const std::string& title);
// Sends WM_DELETE_WINDOW to the window.
void kd_request_close(Display* x, Window w);
