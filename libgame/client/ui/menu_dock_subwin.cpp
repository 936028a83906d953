/*
 * Draws the menu dock at the window's left. Each resize pins it near the left edge and sizes it
 * from the window. Each frame it shows the title and the version, then a button that asks the
 * session for the server list and opens the server list window centred.
 */
#include "libgame/client/ui/menu_dock_subwin.h"

#include <algorithm>

#include "kavel/kv_main.h"
#include "kavel/kv_wmgr.h"
#include "libgame/client/client_session.h"
#include "libgame/client/ui/server_list_subwin.h"

Menu_Dock_SubWindow::Menu_Dock_SubWindow(Client_Session& session, Server_List_SubWindow& server_list)
    : _session(session), _server_list(server_list) {
    name = "Menu_Dock_SubWindow";
    title = "Menu_Dock_SubWindow";
    size = {250, 0};
    pivot = {0, 0};
    closable = false;
    size_condition = COND_ALWAYS;
    position_condition = COND_ALWAYS;
    window_flags = 411;  // no title bar, resize, scroll bar, mouse-wheel scrolling or background
    stays_behind = true;
}

void Menu_Dock_SubWindow::on_window_resized() {
    const kv_vec2 window = kv_wmgr_get_window_size();
    position = {48, window.y * 0.25f};
    // The width is 32% of the window, kept between 320 and 400. A 1280-wide window gives 409.6,
    // cut to 400; an 800-wide window gives 256, raised to 320. The height is always 64% of the
    // window.
    size = {std::clamp(window.x * 0.32f, 320.0f, 400.0f), window.y * 0.64f};
}

void Menu_Dock_SubWindow::content() {
    // Two text colours are stacked. Popping the top one after the version leaves the dimmer one
    // underneath for the button.
    kv_imgui_push_color(KV_UI_COL_TEXT, {1, 1, 1, 204.0f / 255.0f});
    kv_imgui_push_color(KV_UI_COL_TEXT, {1, 1, 1, 1});

    kv_imgui_push_font(kv_imgui_get_font("uni_sans_heavy", 64));
    kv_imgui_text("KELDRIFT");
    kv_imgui_pop_font();

    kv_imgui_push_font(kv_imgui_get_font("uni_sans_heavy", 12));
    kv_imgui_text(kv_str("v") + KV_VERSION_STRING + "\n\n");
    kv_imgui_push_color(KV_UI_COL_SEPARATOR, {1, 1, 1, 1});
    kv_imgui_separator();
    kv_imgui_pop_color(1);
    kv_imgui_text("\n\n\n");
    kv_imgui_pop_font();

    kv_imgui_pop_color(1);  // the 0xCC white stays for the button

    kv_imgui_push_color(KV_UI_COL_BUTTON, {0, 0, 0, 0});
    kv_imgui_push_font(kv_imgui_get_font("Arial-Black", 24));
    if (kv_imgui_button("Browse Servers")) {
        _session.server_list();
        const kv_vec2 window = kv_wmgr_get_window_size();
        _server_list.open = true;
        // Centres the list the same way its own on_window_resized does, and flags it to move
        // there.
        _server_list.position = window * 0.5f;
        _server_list.reposition_once = true;
    }
    kv_imgui_pop_font();
    // Pops the transparent button colour and the text colour still left from the start of the
    // frame.
    kv_imgui_pop_color(2);
}
