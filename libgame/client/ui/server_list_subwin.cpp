/*
 * Keeps the servers in a map by id. data_popup fills the map from a JSON array, and content draws
 * it every frame as a six-column table. Clicking a row's name picks that server: the server is
 * accepted with the session, a connection to its host and port is requested, and the window
 * closes. "Refresh list" asks the session for the list again.
 */
#include "libgame/client/ui/server_list_subwin.h"

#include "kavel/kv_msg.h"
#include "kavel/kv_wmgr.h"
#include "libgame/client/client_actions.h"
#include "libgame/client/client_session.h"

namespace {
constexpr int32_t TABLE_FLAGS = 1984;  // row backgrounds, inner and outer borders both ways
constexpr int32_t ROW_SELECTABLE_FLAGS = 18;  // span all columns, allow overlap
constexpr int32_t COLUMN_STRETCH = 8;
}  // namespace

Server_List_SubWindow::Server_List_SubWindow(Client_Session& session, Client_Actions& actions)
    : _session(session), _actions(actions) {
    name = "Server_List_SubWindow";
    title = "Online Servers";
    size = {600, 400};
}

void Server_List_SubWindow::on_window_resized() {
    position = kv_wmgr_get_window_size() * 0.5f;
    reposition_once = true;
}

void Server_List_SubWindow::content() {
    if (kv_imgui_button("Refresh list")) _session.server_list();
    kv_imgui_separator();

    // When begin_table reports false, the rest of the table is skipped, end_table included.
    if (!kv_imgui_begin_table("server_list", 6, TABLE_FLAGS)) return;
    // Shares by what the columns hold, so that names, hosts and headers are seldom cut short.
    const std::pair<const char*, float> columns[] = {{"Name", 2.0f},    {"Host", 2.0f},  {"Port", 0.8f},
                                                     {"Players", 1.0f}, {"P.Max", 0.8f}, {"Supports TCP", 1.4f}};
    for (const auto& [column, share] : columns) kv_imgui_table_setup_column(column, COLUMN_STRETCH, share);
    kv_imgui_table_headers_row();

    // A pick is carried out after the loop, since it may change the map being walked.
    int32_t picked = 0;
    bool was_picked = false;
    int32_t row = 0;
    for (const auto& [id, server] : _servers) {
        kv_imgui_table_next_row();
        // The row counter scopes widget ids, so two servers with the same name still get separate
        // selectables.
        kv_imgui_push_id(row++);
        kv_imgui_table_next_column();
        if (kv_imgui_selectable(server.name, ROW_SELECTABLE_FLAGS)) {
            picked = id;
            was_picked = true;
        }
        kv_imgui_table_next_column();
        kv_imgui_text(server.host_name);
        // Port, player count and maximum fill the third, fourth and fifth columns in that order.
        for (int32_t value : {server.port, server.player_count, server.player_max}) {
            kv_imgui_table_next_column();
            kv_imgui_text(std::to_string(value));
        }
        kv_imgui_table_next_column();
        kv_imgui_text(server.tcp_supported ? "Yes" : "No");
        kv_imgui_pop_id();
    }
    kv_imgui_end_table();
    if (was_picked) pick_server(picked);
}

void Server_List_SubWindow::data_popup(const kv_JsonValue& p_servers, bool p_open) {
    KV_FAIL_COND_TRUE(!p_servers.IsArray());
    _servers.clear();
    for (const kv_JsonValue& element : p_servers.GetArray()) {
        // Only accepted ids count. With 5000 distinct valid elements, the first 4096 are kept and
        // the rest are dropped. A repeated id does not grow the map.
        if (_servers.size() >= MAX_SERVERS) break;
        int32_t id = 0;
        kv_str name;
        // Elements without an integer id and a string name are skipped without a message.
        if (!element.IsObject() || !kv_xcfg_read(element, "id", id) || !kv_xcfg_read(element, "name", name)) continue;

        // A repeated id reads into the same entry, so the later element's values win.
        Server_List_Entry& server = _servers[id];
        server.server_id = id;
        server.name = std::move(name);
        kv_xcfg_read(element, "hostname", server.host_name);
        kv_xcfg_read(element, "port", server.port);
        kv_xcfg_read(element, "player_count", server.player_count);
        kv_xcfg_read(element, "player_max", server.player_max);
        int32_t tcp = server.tcp_supported ? 1 : 0;
        kv_xcfg_read(element, "tcp_enabled", tcp);
        // Read as an integer: any non-zero value, for example 2, shows as "Yes".
        server.tcp_supported = tcp != 0;
    }
    if (p_open) open = true;
}

void Server_List_SubWindow::pick_server(int32_t server_id) {
    const auto it = _servers.find(server_id);
    // An unknown id is reported and nothing else happens.
    KV_FAIL_COND_TRUE(it == _servers.end());
    // Copied out before the calls, so the host and port used below do not depend on the map
    // staying unchanged during them.
    const Server_List_Entry server = it->second;
    // The service learns which server was chosen before the connection request goes out.
    _session.set_server_accept(server.server_id);
    _actions.request_connection(server.host_name, server.port);
    open = false;
}
