// The login dialog: user name and password, "Login" (also on Enter) and "Register", and under
// them what the account session last had to say.
#pragma once

#include "kavel/gm_ui.h"

class Client_Session;

class User_Login_SubWindow : public UI_SubWindow {
public:
    static constexpr size_t BUFFER_SIZE = 64;

    explicit User_Login_SubWindow(Client_Session& session);

    void content() override;

    // The typed texts stay between openings of the window.
    char* username_buffer() { return _username; }
    char* password_buffer() { return _password; }
    // The line under the buttons: what the account session last had to say.
    kv_str status_line() const;

private:
    Client_Session& _session;
    char _username[BUFFER_SIZE] = {};
    char _password[BUFFER_SIZE] = {};
};
