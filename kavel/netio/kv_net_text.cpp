#include "kavel/netio/kv_net_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>


bool kv_net_parse_url(const kv_str& url, const char* plain, const char* secure, kv_NetURL& out) {
    const size_t sep = url.find("://");
    if (sep == kv_str::npos) return false;
    const kv_str scheme = url.substr(0, sep);
    if (scheme == secure) out.secure = true;
    else if (scheme != plain) return false;
    const size_t authority_start = sep + 3;
    const size_t path_start = url.find('/', authority_start);
    const kv_str authority = url.substr(authority_start, path_start == kv_str::npos ? kv_str::npos
                                                                                   : path_start - authority_start);
    if (path_start != kv_str::npos) out.target = url.substr(path_start);
    // The last colon separates host from port, and a colon at position 0 means an empty host.
    const size_t colon = authority.rfind(':');
    if (colon == kv_str::npos || colon == 0) return false;
    out.host = authority.substr(0, colon);
    const kv_str port_text = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text must be decimal digits with a value up to 65535, so an empty port, "+80"
    // or "80x" is refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return false;
    out.port = static_cast<uint16_t>(port);
    return true;
}

bool kv_net_has_control_character(const kv_str& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 (CR and LF among them) and DEL count as control characters; bytes above
        // 0x7F do not.
        return u < 0x20 || u == 0x7F;
    });
}

bool kv_net_header_is_clean(const kv_str& name, const kv_str& value) {
    return !name.empty() && !kv_net_has_control_character(name) && name.find(':') == kv_str::npos &&
           !kv_net_has_control_character(value);
}

const char* kv_net_check_request(const kv_str& url, const kv_str& method, const kv_NetHeaders& headers,
                                 kv_NetURL& parsed) {
    if (!kv_net_parse_url(url, "http", "https", parsed) || kv_net_has_control_character(parsed.target) ||
        method.empty() || kv_net_has_control_character(method) || method.find(' ') != kv_str::npos)
        return "bad HTTP URL";
    for (const auto& [name, value] : headers)
        if (!kv_net_header_is_clean(name, value)) return "refused a request header holding a control character";
    return nullptr;
}

bool kv_net_same_name(const kv_str& a, const kv_str& b) {
    // An ASCII case-insensitive comparison; names of different lengths never match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

kv_str kv_NetEvent::header(const kv_str& name) const {
    // The first field whose name matches wins; an absent header gives an empty string.
    for (const auto& [field, value] : headers)
        if (kv_net_same_name(field, name)) return value;
    return {};
}
