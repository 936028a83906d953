// The menu dock at the window's left edge in menu mode: the game's title, its version and the
// "Browse Servers" button.
#pragma once

#include "kavel/gm_ui.h"

class Client_Session;
class Server_List_SubWindow;

class Menu_Dock_SubWindow : public UI_SubWindow {
public:
    Menu_Dock_SubWindow(Client_Session& session, Server_List_SubWindow& server_list);

    void on_window_resized() override;
    void content() override;

private:
    Client_Session& _session;
    Server_List_SubWindow& _server_list;
};
