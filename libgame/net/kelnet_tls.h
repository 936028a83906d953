// The CA certificates that secure connections to our services are checked against.
#pragma once

#include "kavel/kv_types.h"

// The whole file at `path`, or empty (then the system's authorities are trusted); says which.
kv_str kelnet_read_ca_text(const kv_str& path);
