/*
 * Wraps a script file's text as a Lua chunk that stores it in a local and returns it.
 */
#include "kavel/gm_xbscript.h"

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

void gm_XBScript::load(const kv_str& p_path) {
    KV_FAIL_COND_TRUE(!kv_OSI::get_instance()->file_exists(p_path));
    const kv_str text = kv_OSI::get_instance()->read_file_to_string(p_path);
    _source = "local _Self=" + text + "\nreturn _Self\n";
    _loaded = true;
}
