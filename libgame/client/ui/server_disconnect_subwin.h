// Asks before leaving a match.
#pragma once

#include "kavel/gm_ui.h"

class Client_Actions;

class Server_Disconnect_SubWindow : public UI_SubWindow {
public:
    explicit Server_Disconnect_SubWindow(Client_Actions& actions);

    void on_window_resized() override;
    void content() override;

private:
    // Held by reference, so the actions object must outlive this window.
    Client_Actions& _actions;
};
