/*
 * Keeps the account token in a process-wide string and mirrors it to the "00private" file in the
 * user data directory. cache_user_token fills the string from the file on first use,
 * store_user_token sets both the string and the file, forget_user_token clears only the string,
 * and erase_user_token also deletes the file.
 */
#include "libgame/client/client_config.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

namespace {

// An empty string means no token is held in memory, so cache_user_token goes back to the file
// whenever it is empty.
kv_str g_user_token;

kv_str user_token_path() { return kv_OSI::get_instance()->get_user_data_path("00private"); }

// The range 0x21 to 0x7E leaves out space and every control character.
bool is_visible_ascii(char c) { return c >= 0x21 && c <= 0x7E; }

}  // namespace

kv_str cache_user_token() {
    if (!g_user_token.empty()) return g_user_token;
    const kv_str path = user_token_path();
    FILE* fb = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    KV_FAIL_COND_NULL_V(fb, std::string());
    char bytes[KD_USER_TOKEN_LENGTH];
    // Only the first KD_USER_TOKEN_LENGTH bytes are read; whatever follows them in the file is
    // ignored.
    const size_t got = std::fread(bytes, 1, sizeof(bytes), fb);
    std::fclose(fb);
    // got can be at most 64, so once this check passes, got is exactly 64.
    if (got < KD_USER_TOKEN_LENGTH) {
        KV_ERROR_AT("user token less than 64 characters\n");
        return kv_str();
    }
    // A token is visible ASCII only; anything else is a damaged file, not a token to send.
    if (!std::all_of(bytes, bytes + got, is_visible_ascii)) {
        KV_ERROR_AT("user token file holds bytes that are no token characters\n");
        return kv_str();
    }
    g_user_token.assign(bytes, got);
    return g_user_token;
}

bool store_user_token(const kv_str& token) {
    // The memory copy is set before the path check, so the token is held for the process even when
    // the file cannot be written.
    g_user_token = token;
    const kv_str path = user_token_path();
    KV_FAIL_COND_TRUE_V(path.empty(), false);
    return kv_OSI::get_instance()->write_private_file(token, path);
}

bool has_user_token_file() {
    const kv_str path = user_token_path();
    return !path.empty() && kv_OSI::get_instance()->file_exists(path);
}

void forget_user_token() { g_user_token.clear(); }

bool erase_user_token() {
    forget_user_token();
    // A file that is already missing counts as erased.
    if (!has_user_token_file()) return true;
    return kv_OSI::get_instance()->delete_file(user_token_path());
}
