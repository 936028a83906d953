// Holds the current physics service for the engine; the implementation lives in kavel/gmps.
#include "kavel/gmps/physim_api.h"

namespace {
_GMPS_Physim_API* g_physim_api = nullptr;
}

_GMPS_Physim_API* gmps_get_physim_api() { return g_physim_api; }
void gmps_set_physim_api(_GMPS_Physim_API* api) { g_physim_api = api; }
