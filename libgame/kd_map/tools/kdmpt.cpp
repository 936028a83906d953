/*
 * Keeps the process's single editor: create_editor makes it and attaches it once, get_editor
 * returns it, and _kdmpt_forget_editor clears it only for that same editor.
 */
#include "libgame/kd_map/tools/kdmpt.h"

#include "kavel/kv_msg.h"
#include "kavel/kv_wtree.h"
#include "libgame/kd_map/tools/kdmpt_editor.h"

namespace {
KDMPT_Editor* _editor = nullptr;
}

KDMPT_Editor* create_editor() {
    KV_FAIL_COND_TRUE_V(_editor, _editor);
    _editor = new KDMPT_Editor();
    wtree_get_root()->add_child(_editor);
    return _editor;
}

KDMPT_Editor* get_editor() { return _editor; }

void _kdmpt_forget_editor(KDMPT_Editor* p_editor) {
    // Another pointer leaves the stored editor untouched.
    if (_editor == p_editor) _editor = nullptr;
}
