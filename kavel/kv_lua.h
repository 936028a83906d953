// The script runtime: one Lua state for the whole process, opened by kv_run before the game
// starts and closed after it ends. Runs "kluacrt.ldl", the user's "init.lua" and console lines.
#pragma once

#include "kavel/kv_types.h"

// Opens the state with every standard library, "print", "KV.log" and "set", then runs
// "kluacrt.ldl" from the working directory (reported when missing; the state stays usable).
void kv_lua_init();
// Closes the state.
void kv_lua_shutdown();

// Runs text as a chunk: 0 on success, 1 when loading or running failed (reported with the
// interpreter's message) or when there is no state. Only text chunks load, never bytecode.
int kv_lua_exec(const kv_str& p_text);
// Runs the file at the path as it stands (no user-data resolution); results as kv_lua_exec.
int kv_lua_fexec(const kv_str& p_path);
// Runs "init.lua" from the user data directory; 0 when there is no such file.
int kv_lua_run_init_script();

// Set from scripts with set(true/false); the console hands lines to the runtime while it is on.
bool kv_lua_get_script_mode();
