/*
 * Builds the client's windows and HUD under a given root, sets each one's start visibility, and
 * returns pointers to all of them.
 */
#include "libgame/client/ui/client_windows.h"

#include "kavel/gm_ui.h"
#include "kavel/kv_msg.h"
#include "libgame/client/ui/game_result_subwin.h"
#include "libgame/client/ui/gameplay_hud.h"
#include "libgame/client/ui/menu_dock_subwin.h"
#include "libgame/client/ui/server_disconnect_subwin.h"
#include "libgame/client/ui/server_list_subwin.h"
#include "libgame/client/ui/user_info_subwin.h"
#include "libgame/client/ui/user_login_subwin.h"
#include "libgame/client/ui/welcome_dock_subwin.h"

Client_Windows create_windows(gm_Object* root, Client_Session& session, Client_Actions& actions) {
    Client_Windows w;
    // With a null root the macro returns the struct as built so far, with every pointer still
    // null.
    KV_FAIL_COND_NULL_V(root, w);

    w.login = new User_Login_SubWindow(session);
    w.login->open = false;
    root->add_child(w.login);

    w.user_info = new User_Info_SubWindow();
    w.user_info->open = false;
    root->add_child(w.user_info);

    w.server_list = new Server_List_SubWindow(session, actions);
    w.server_list->open = false;
    root->add_child(w.server_list);

    // The menu dock takes the server list by reference, so the list has to be created first.
    w.menu_dock = new Menu_Dock_SubWindow(session, *w.server_list);
    root->add_child(w.menu_dock);

    w.welcome_dock = new Welcome_Dock_SubWindow();
    root->add_child(w.welcome_dock);

    w.disconnect = new Server_Disconnect_SubWindow(actions);
    w.disconnect->open = false;
    root->add_child(w.disconnect);

    w.status_label = new gm_iLabel();
    w.status_label->position = {0.5f, 0.3f};
    w.status_label->font = kv_imgui_get_font("uni_sans_heavy", 12);
    w.status_label->visible = false;
    root->add_child(w.status_label);

    // Likewise, the results window needs the user-info window to be built already.
    w.game_result = new Game_Result_SubWindow(*w.user_info);
    w.game_result->open = false;
    root->add_child(w.game_result);

    w.hud = new Gameplay_HUD();
    w.hud->visible = false;
    root->add_child(w.hud);
    return w;
}
