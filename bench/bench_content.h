// The shipped documents for a simulation benchmark run from the repository root: the process's
// system layer, a print hook that keeps the readers' narration out of the tables, and cfg/ read
// into the document cache, all undone when it goes.
#pragma once

#include "kavel/kv_msg.h"
#include "kavel/kv_osi_linux.h"
#include "kavel/kv_xcfg.h"

class kd_BenchContent {
public:
    kd_BenchContent() {
        kv_OSI::set_instance(&_osi);
        kv_set_print_hook(quiet);  // the reader announces every sound clip
        kv_vfs_build_cfg_assets("cfg");
    }
    ~kd_BenchContent() {
        kv_vfs_clear_cfg_assets();
        kv_set_print_hook(nullptr);
        kv_OSI::set_instance(nullptr);
    }
    kd_BenchContent(const kd_BenchContent&) = delete;
    kd_BenchContent& operator=(const kd_BenchContent&) = delete;

private:
    static void quiet(const kv_str&, uint64_t) {}
    kv_OSI_Linux _osi;
};
