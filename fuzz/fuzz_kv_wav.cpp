// Feeds arbitrary bytes to the WAV reader: sound files can come from modders.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kavel/kv_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Read-only: fmemopen never writes through the pointer.
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    kv_MonoSound sound;
    kv_wav_read(file, sound);
    std::fclose(file);
    return 0;
}
