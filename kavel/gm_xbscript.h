// Script objects: an ".xb" file under "xb_src/" holds one Lua expression (normally a table
// constructor); loading wraps it into a chunk that returns that object when the runtime runs it.
#pragma once

#include "kavel/kv_types.h"

class gm_XBScript {
public:
    // Reads the file and wraps it; a missing file is reported and the record keeps what it had.
    // Nothing is parsed here: a faulty expression shows when the source runs.
    void load(const kv_str& p_path);

    bool is_loaded() const { return _loaded; }
    const kv_str& get_source() const { return _source; }

private:
    bool _loaded = false;
    kv_str _source;
};
