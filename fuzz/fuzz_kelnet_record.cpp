// Fuzz target for one top-level KelNet record decoder, chosen at build time through
// KD_FUZZ_RECORD. A record that decodes must encode again and decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "libgame/net/kelnet_records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pkt_registry_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KD_FUZZ_RECORD record;
    if (!pkt_decode_record(data, size, record)) return 0;
    const PKTByteVector again = pkt_encode_record(record);
    KD_FUZZ_RECORD back;
    if (again.empty() || !pkt_decode_record(again, back) || !(back == record)) std::abort();
    return 0;
}
