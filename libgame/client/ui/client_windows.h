// The client's windows and HUD, created once by the execution head under the tree's root and
// reached through these pointers for as long as the tree lives.
#pragma once

class gm_Object;
class gm_iLabel;
class Client_Actions;
class Client_Session;
class Menu_Dock_SubWindow;
class Welcome_Dock_SubWindow;
class Server_List_SubWindow;
class User_Login_SubWindow;
class Server_Disconnect_SubWindow;
class Game_Result_SubWindow;
class User_Info_SubWindow;
class Gameplay_HUD;

struct Client_Windows {
    User_Login_SubWindow* login = nullptr;
    User_Info_SubWindow* user_info = nullptr;
    Server_List_SubWindow* server_list = nullptr;
    Menu_Dock_SubWindow* menu_dock = nullptr;
    Welcome_Dock_SubWindow* welcome_dock = nullptr;
    Server_Disconnect_SubWindow* disconnect = nullptr;
    gm_iLabel* status_label = nullptr;
    Game_Result_SubWindow* game_result = nullptr;
    Gameplay_HUD* hud = nullptr;
};

// Creates every window in this order under `root`, with their start visibility: login, user
// info, server list and disconnect hidden, the docks shown, the status label (anchored at
// (0.5, 0.3), uni_sans_heavy 12) hidden, the results and the HUD hidden.
Client_Windows create_windows(gm_Object* root, Client_Session& session, Client_Actions& actions);
