// What both networking adapters (native and browser) check the same way: the URLs they accept,
// header text and header names.
#pragma once

#include <cstdint>

#include "kavel/netio/kv_netio.h"

struct kv_NetURL {
    bool secure = false;
    kv_str host;
    uint16_t port = 0;
    kv_str target = "/";
};

// scheme://host:port[/path]; `plain` and `secure` name the two accepted schemes.
bool kv_net_parse_url(const kv_str& url, const char* plain, const char* secure, kv_NetURL& out);

// Header text may not break out of its line or hide a second field.
bool kv_net_has_control_character(const kv_str& text);

// A header field that can go out as it is: a name that is not empty and holds no colon, and no
// control character anywhere.
bool kv_net_header_is_clean(const kv_str& name, const kv_str& value);

// Checks an HTTP client's request before it goes out and fills `parsed` from the URL: null when it
// may go, else why not ("bad HTTP URL" for the URL, the target or the method, which must be one
// word; a header that is not clean has its own reason).
const char* kv_net_check_request(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers,
                                 kv_NetURL& parsed);
