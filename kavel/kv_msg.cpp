/*
 * Formats every console message and sends it to an installed hook, or else to standard output. The
 * failure macros' report lines take that same path. It also keeps the print hook, the console
 * handoff and the stall request as plain globals: setters overwrite them, getters read them, and
 * nothing here locks them. Report helpers drop the file extension from __FILE__ before printing. A
 * report with a return value takes two kv_print calls, and the first ends in a NUL.
 */
#include "kavel/kv_msg.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

kv_print_hook_fn g_print_hook = nullptr;
kv_console_handoff_fn g_console_handoff = nullptr;

struct StallRecord {
    bool requested = false;
    int code = 0;
    kv_str message;
};
// Only kv_stall writes this; requested is never set back to false here, and each call overwrites
// code and message.
StallRecord g_stall;

// "kavel/gm_sprite.cpp" -> "kavel/gm_sprite": the extension is dropped; __FILE__ is already
// relative to the source root through -fmacro-prefix-map.
kv_str source_name(const char* file) {
    kv_str s = file;
    const size_t slash = s.find_last_of('/');
    const size_t dot = s.find_last_of('.');
    // Only a dot after the last slash counts: "a.b/c" is kept whole, while "a/b.cpp" becomes
    // "a/b".
    if (dot != kv_str::npos && (slash == kv_str::npos || dot > slash)) s.resize(dot);
    return s;
}

}  // namespace

int kv_print(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // This call consumes args, so the second formatting pass reads the copy made above.
    const int len = std::vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (len < 0) {
        va_end(copy);
        return -1;
    }
    // The text may hold NUL characters (the _V report forms print one), so its length is `len`.
    kv_str text;
    // len excludes the terminator, so 511 characters fit the 512-byte buffer; 512 or more are
    // formatted again into a buffer of len + 1.
    if (static_cast<size_t>(len) < sizeof(small)) {
        text.assign(small, static_cast<size_t>(len));
    } else {
        std::vector<char> big(static_cast<size_t>(len) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        text.assign(big.data(), static_cast<size_t>(len));
    }
    va_end(copy);

    if (g_print_hook) {
        // The hook always gets level 0, and stdout is skipped.
        g_print_hook(text, 0);
        return len;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return len;
}

void kv_set_print_hook(kv_print_hook_fn hook) { g_print_hook = hook; }

kv_str kv_printable_text(const kv_str& text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    kv_str out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Read unsigned, bytes from 0x80 up are not below 0x20, so UTF-8 sequences pass; ESC
        // (0x1B) becomes the four characters \x1B.
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}
void kv_set_console_handoff(kv_console_handoff_fn handoff) { g_console_handoff = handoff; }
kv_console_handoff_fn kv_Interface::get_console_handoff_func() { return g_console_handoff; }

void kv_stall(int code, const kv_str& message) {
    g_stall.requested = true;
    g_stall.code = code;
    g_stall.message = message;
}

bool kv_stall_requested() { return g_stall.requested; }
int kv_stall_code() { return g_stall.code; }
kv_str kv_stall_message() { return g_stall.message; }

void _kv_report_fail(const char* file, int line, const char* func, const char* kind, const char* cond,
                     const char* returning) {
    // The _V forms end the report with a NUL character instead of the newline.
    const char end = returning ? '\0' : '\n';
    const kv_str src = source_name(file);
    if (kind)
        kv_print("ERROR: %s:%d:\n\t%s(): Function failed! [%s: %s]%c", src.c_str(), line, func, kind, cond, end);
    else
        kv_print("ERROR: %s:%d:\n\t%s(): Function failed!%c", src.c_str(), line, func, end);
    if (returning) kv_print(" (Returning '%s')\n", returning);
}

void _kv_report_error_at(const char* file, int line, const char* func) {
    kv_print("ERROR:\n    -- at: %s() [%s:%i]\n", func, source_name(file).c_str(), line);
}

void _kv_report_error_at(const char* file, int line, const char* func, const kv_str& message) {
    kv_print("ERROR: %s\n    -- at: %s() [%s:%i]\n", message.c_str(), func, source_name(file).c_str(), line);
}
