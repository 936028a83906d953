// What the menu windows ask of the client execution head: join a server, leave the match.
// The head implements it; tests of the windows record the calls.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

class Client_Actions {
public:
    virtual ~Client_Actions() = default;
    virtual void request_connection(const kv_str& host, int32_t port) = 0;
    virtual void disconnect_from_match() = 0;
};
