/*
 * Names the wire type codes for messages and keeps a process-wide count of dropped malformed
 * packets.
 */
#include "libgame/net/kelnet_pkt.h"

namespace {
uint64_t g_malformed_count = 0;
}

const char* pkt_type_name(PKTType type) {
    switch (type) {
    case PKT_BOOL: return "bool";
    case PKT_STRING: return "string";
    case PKT_STRING_LIST: return "string_list";
    case PKT_U8: return "u8";
    case PKT_U16: return "u16";
    case PKT_U32: return "u32";
    case PKT_U64: return "u64";
    case PKT_I8: return "i8";
    case PKT_I16: return "i16";
    case PKT_I32: return "i32";
    case PKT_I64: return "i64";
    case PKT_F32: return "f32";
    case PKT_F64: return "f64";
    }
    // A code byte outside the enum, such as one cast from the wire, falls through to "?".
    return "?";
}

void pkt_count_malformed() { ++g_malformed_count; }
uint64_t pkt_malformed_count() { return g_malformed_count; }
