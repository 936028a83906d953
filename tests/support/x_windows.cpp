/*
 * Finds a top-level window by its exact title among the root window's direct children, and asks a
 * window to close by sending it a WM_PROTOCOLS client message that carries WM_DELETE_WINDOW.
 */
#include "tests/support/x_windows.h"

Window kd_find_window(Display* x, const std::string& title) {
    Window root_return = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent_return, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        // Children without a name are skipped, and each fetched name is freed.
        if (XFetchName(x, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

void kd_request_close(Display* x, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &ev);
    // XSync flushes the request and waits, so the message has gone out before the call returns.
    XSync(x, False);
}
