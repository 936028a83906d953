#include "libgame/client/ui/user_login_subwin.h"

#include "kavel/kv_wmgr.h"
#include "libgame/client/client_session.h"

User_Login_SubWindow::User_Login_SubWindow(Client_Session& session) : _session(session) {
    name = "User_Login_SubWindow";
    title = "User Login";
    size = {250, 200};  // room for three lines of the session's status under the buttons
    position = kv_wmgr_get_window_size() * 0.5f;
}

void User_Login_SubWindow::content() {
    kv_imgui_input_text("Username", _username, BUFFER_SIZE, false);
    kv_imgui_input_text("Password", _password, BUFFER_SIZE, true);
    kv_imgui_separator();
    // Enter logs in whichever window has the keyboard focus.
    if (kv_imgui_button("Login") || kv_imgui_enter_pressed()) _session.login(_username, _password);
    if (kv_imgui_button("Register")) _session.register_account(_username, _password);
    const kv_str status = status_line();
    if (!status.empty()) kv_imgui_text_wrapped(status);
}

kv_str User_Login_SubWindow::status_line() const { return _session.status_text(); }
