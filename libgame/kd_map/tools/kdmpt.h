// The one map prefab editor of the process, made by the client head on KEY_F5.
#pragma once

class KDMPT_Editor;

// Makes the editor, attached to the tree's root; a second call reports and returns the first.
KDMPT_Editor* create_editor();
// None until create_editor ran (and again once the editor was freed).
KDMPT_Editor* get_editor();
// Called by the editor's destructor.
void _kdmpt_forget_editor(KDMPT_Editor* p_editor);
