// The account token cache "00private" in the user data directory, so that the account session
// can resume without asking for credentials. The token is a secret: it is never printed.
#pragma once

#include "kavel/kv_types.h"

// Length of an account token; the cache's first bytes are the token.
inline constexpr size_t KD_USER_TOKEN_LENGTH = 64;

// The token held in memory, else the one read from the cache file (then held). A missing,
// short or damaged file (a byte outside visible ASCII among the first 64) is reported and
// gives an empty string, which makes the session ask for a login.
kv_str cache_user_token();
// Holds the token in memory and replaces the cache file with it (owner-only, written whole or
// not at all). False (reported) when the file could not be written.
bool store_user_token(const kv_str& token);
bool has_user_token_file();
// Drops the token held in memory; the file stays.
void forget_user_token();
// Drops the token held in memory and removes the cache file, so that no later start resumes
// with a token the service refused. False (reported) when the file stays.
bool erase_user_token();
