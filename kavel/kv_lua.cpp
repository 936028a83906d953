// The script runtime over Lua 5.4, the only module that includes Lua. The library is built as
// C and raises errors with longjmp, so every call into it that can raise runs inside lua_pcall,
// and the C functions it calls hold no C++ objects with destructors while Lua may raise.
#include "kavel/kv_lua.h"

#include <lua.hpp>

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

namespace {

lua_State* s__lua_state = nullptr;
bool g_script_mode = false;

// The arguments joined as tostring shows them, tab-separated, pushed as one string. Built in
// a Lua buffer because a __tostring metamethod may raise.
const char* push_joined_arguments(lua_State* L) {
    const int count = lua_gettop(L);
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= count; ++i) {
        if (i > 1) luaL_addchar(&buffer, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    return lua_tostring(L, -1);
}

int script_print(lua_State* L) {
    kv_print("[LUA]: %s\n", push_joined_arguments(L));
    return 0;
}

int script_log(lua_State* L) {
    kv_print("[LUA]::KV:log(): %s\n", push_joined_arguments(L));
    return 0;
}

int script_set(lua_State* L) {
    g_script_mode = lua_toboolean(L, 1);
    return 0;
}

// Precompiled chunks are refused everywhere a script can load code: the interpreter does not
// verify bytecode, and a crafted chunk can corrupt its memory. Each wrapper calls the standard
// function (upvalue 1) with its mode argument forced to "t".
int load_text_only(lua_State* L) {
    // load (chunk [, chunkname [, mode [, env]]]): an absent env must stay absent, not nil.
    if (lua_gettop(L) < 3) lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int loadfile_text_only(lua_State* L) {
    // loadfile ([filename [, mode [, env]]])
    if (lua_gettop(L) < 2) lua_settop(L, 2);
    lua_pushliteral(L, "t");
    lua_replace(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int dofile_text_only(lua_State* L) {
    const char* name = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    if (luaL_loadfilex(L, name, "t") != LUA_OK) return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

// require's searcher for Lua files (upvalue 1: the package table).
int search_text_module(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "searchpath");
    lua_pushvalue(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    if (!lua_isstring(L, -1)) return luaL_error(L, "'package.path' must be a string");
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) return 1;  // the list of files tried
    const char* file = lua_tostring(L, -2);
    if (luaL_loadfilex(L, file, "t") != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file, lua_tostring(L, -1));
    lua_pushstring(L, file);
    return 2;
}

void wrap_global(lua_State* L, const char* name, lua_CFunction wrapper) {
    lua_getglobal(L, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setglobal(L, name);
}

// Runs protected: opening the libraries can raise (out of memory).
int open_runtime(lua_State* L) {
    luaL_openlibs(L);

    wrap_global(L, "load", load_text_only);
    wrap_global(L, "loadfile", loadfile_text_only);
    lua_register(L, "dofile", dofile_text_only);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "searchers");
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, search_text_module, 1);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);

    lua_register(L, "set", script_set);
    lua_register(L, "print", script_print);
    lua_newtable(L);
    lua_pushcfunction(L, script_log);
    lua_setfield(L, -2, "log");
    lua_setglobal(L, "KV");
    return 0;
}

struct ChunkRequest {
    const char* text = nullptr;  // null: load the file `name`
    size_t size = 0;
    const char* name = nullptr;
};

// Loads (text only) and runs one chunk; called through lua_pcall.
int load_and_run(lua_State* L) {
    const auto* request = static_cast<const ChunkRequest*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    const int status = request->text ? luaL_loadbufferx(L, request->text, request->size, request->name, "t")
                                     : luaL_loadfilex(L, request->name, "t");
    if (status != LUA_OK) return lua_error(L);
    lua_call(L, 0, 0);
    return 0;
}

// On failure the error value is left on the stack.
bool run_protected(lua_State* L, lua_CFunction function, void* argument) {
    lua_pushcfunction(L, function);
    lua_pushlightuserdata(L, argument);
    return lua_pcall(L, 1, 0, 0) == LUA_OK;
}

// The error value on top of the stack as text; scripts may raise any value, not only strings.
kv_str error_text(lua_State* L) {
    const int type = lua_type(L, -1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) return lua_tostring(L, -1);
    return kv_str("(error object is a ") + lua_typename(L, type) + " value)";
}

}  // namespace

void kv_lua_init() {
    KV_FAIL_COND_TRUE(s__lua_state != nullptr);
    s__lua_state = luaL_newstate();
    KV_FAIL_COND_NULL(s__lua_state);
    g_script_mode = false;
    if (!run_protected(s__lua_state, open_runtime, nullptr)) {
        KV_ERROR_AT("lua error: " + error_text(s__lua_state));
        lua_close(s__lua_state);
        s__lua_state = nullptr;
        return;
    }
    KV_FAIL_COND_TRUE(!kv_OSI::get_instance()->file_exists("kluacrt.ldl"));
    kv_lua_fexec("kluacrt.ldl");
}

void kv_lua_shutdown() {
    KV_FAIL_COND_NULL(s__lua_state);
    lua_close(s__lua_state);
    s__lua_state = nullptr;
}

// Without a state nothing ran, so the call reports failure (1).
int kv_lua_exec(const kv_str& p_text) {
    KV_FAIL_COND_NULL_V(s__lua_state, 1);
    // Like a string chunk, the text names itself in messages ([string "..."]:line:).
    ChunkRequest request{p_text.data(), p_text.size(), p_text.c_str()};
    if (run_protected(s__lua_state, load_and_run, &request)) return 0;
    KV_ERROR_AT("lua error: " + error_text(s__lua_state));
    lua_pop(s__lua_state, 1);
    return 1;
}

int kv_lua_fexec(const kv_str& p_path) {
    KV_FAIL_COND_NULL_V(s__lua_state, 1);
    ChunkRequest request{nullptr, 0, p_path.c_str()};
    if (run_protected(s__lua_state, load_and_run, &request)) return 0;
    kv_print("(%s)\n", p_path.c_str());
    KV_ERROR_AT("lua error(): " + error_text(s__lua_state));
    lua_pop(s__lua_state, 1);
    return 1;
}

int kv_lua_run_init_script() {
    kv_OSI* osi = kv_OSI::get_instance();
    const kv_str path = osi->get_user_data_path("init.lua");
    // Without a user data directory "@init.lua" has no place to resolve to.
    KV_FAIL_COND_TRUE_V(path.empty(), 0);
    kv_print("Loading init.lua (%s)...\n", path.c_str());
    if (!osi->file_exists(path)) return 0;
    return kv_lua_exec(osi->read_file_to_string(path));
}

bool kv_lua_get_script_mode() { return g_script_mode; }
