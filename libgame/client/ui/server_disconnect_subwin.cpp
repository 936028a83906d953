/*
 * Shows a small confirmation window centred on the game window. "Yes" leaves the match through the
 * client actions and closes the window; "No" only closes it.
 */
#include "libgame/client/ui/server_disconnect_subwin.h"

#include "kavel/kv_wmgr.h"
#include "libgame/client/client_actions.h"

Server_Disconnect_SubWindow::Server_Disconnect_SubWindow(Client_Actions& actions) : _actions(actions) {
    name = "Server_Disconnect_SubWindow";
    title = "Server Disconnect";
    size = {200, 100};
    size_condition = COND_ALWAYS;
    position_condition = COND_ALWAYS;
}

// Centred again on every resize.
void Server_Disconnect_SubWindow::on_window_resized() { position = kv_wmgr_get_window_size() * 0.5f; }

void Server_Disconnect_SubWindow::content() {
    kv_imgui_text("Disconnect from match?");
    if (kv_imgui_button("Yes")) {
        _actions.disconnect_from_match();
        open = false;
    }
    if (kv_imgui_button("No")) open = false;
}
