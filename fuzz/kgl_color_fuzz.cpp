// Colour strings come from configuration documents: any byte string must parse to a colour
// with components in 0..1, without reading past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kavel/kgl/kgl_video.h"
#include "kavel/kv_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser's messages would flood the fuzzer's output.
    kv_set_print_hook([](const kv_str&, uint64_t) {});
    const kgl_Color c = kgl_Color::from_string(kv_str(reinterpret_cast<const char*>(data), size));
    for (float v : {c.r, c.g, c.b, c.a})
        if (!(v >= 0.0f && v <= 1.0f)) std::abort();
    return 0;
}
