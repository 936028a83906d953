/*
 * Reads the CA certificate file through the platform layer when it exists and prints whether any
 * text was loaded.
 */
#include "libgame/net/kelnet_tls.h"

#include "kavel/kv_msg.h"
#include "kavel/kv_osi.h"

kv_str kelnet_read_ca_text(const kv_str& path) {
    kv_OSI* osi = kv_OSI::get_instance();
    const kv_str text = osi && osi->file_exists(path) ? osi->read_file_to_string(path) : kv_str();
    kv_print(text.empty() ? "Failed parsing cacert string...\n" : "Loaded Default CA certificate\n");
    return text;
}
