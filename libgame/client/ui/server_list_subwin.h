// The table of online servers that the account service knows; picking one joins it.
#pragma once

#include <map>

#include "kavel/gm_ui.h"
#include "kavel/kv_xcfg.h"

class Client_Actions;
class Client_Session;

struct Server_List_Entry {
    int32_t server_id = 0;
    kv_str name;
    kv_str host_name;
    int32_t port = 0;
    int32_t player_count = 0;
    int32_t player_max = 0;
    bool tcp_supported = false;
};

class Server_List_SubWindow : public UI_SubWindow {
public:
    // A service answer cannot make the client hold more rows than this.
    static constexpr size_t MAX_SERVERS = 4096;

    Server_List_SubWindow(Client_Session& session, Client_Actions& actions);

    void on_window_resized() override;
    void content() override;

    // Replaces the list with the array's servers (objects with an integer "id" and a "name"
    // string; other elements are skipped) and opens the window when `open` is set. Anything
    // but an array is reported and changes nothing.
    void data_popup(const kv_JsonValue& p_servers, bool p_open);
    // Accepts the server with the service, joins it and closes the list.
    void pick_server(int32_t server_id);

    // Ordered by id, so that the rows keep their places between refreshes.
    const std::map<int32_t, Server_List_Entry>& get_servers() const { return _servers; }

private:
    Client_Session& _session;
    Client_Actions& _actions;
    std::map<int32_t, Server_List_Entry> _servers;
};
