// Feeds arbitrary bytes to the configuration document parser and reads the result the way
// record readers do.
#include <cstddef>
#include <cstdint>

#include "kavel/kv_msg.h"
#include "kavel/kv_xcfg.h"

namespace {

void discard(const kv_str&, uint64_t) {}

struct Record {
    kv_str name;
    float speed = 0;
    int32_t count = 0;
    uint32_t bits = 0;
    bool on = false;
    kv_vec2 at;
    kv_PolyData outline;
};

constexpr kv_XCFG_Field<Record> FIELDS[] = {
    {"name", &Record::name}, {"speed", &Record::speed}, {"count", &Record::count}, {"bits", &Record::bits},
    {"on", &Record::on},     {"at", &Record::at},       {"outline", &Record::outline},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv_set_print_hook(discard);
    kv_XCFG cfg;
    cfg._load_text(reinterpret_cast<const char*>(data), size);
    if (!cfg.is_loaded()) return 0;
    Record r;
    kv_xcfg_read_fields<Record>(cfg.jdoc(), r, FIELDS);
    for (const auto& member : cfg.jdoc().GetObject()) {
        if (member.value.IsObject()) kv_xcfg_read_fields<Record>(member.value, r, FIELDS);
        if (member.value.IsArray()) __jdoc_vec2_list_helper(member.value);
    }
    // A second parse into the same document replaces the first.
    cfg._load_text(reinterpret_cast<const char*>(data), size);
    return 0;
}
