// Console messages, error-report macros and the stall request.
// Every diagnostic of the engine and the game goes through kv_print.
#pragma once

#include <cstdint>

#include "kavel/kv_types.h"

using kv_print_hook_fn = void (*)(const kv_str& text, uint64_t level);
using kv_console_handoff_fn = void (*)(const kv_str& line);

// printf-style. With a message hook installed the text goes only to the hook.
// Returns the character count, or -1 when formatting fails.
int kv_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

void kv_set_print_hook(kv_print_hook_fn hook);

// Text from outside (a server, another player) made safe to print or show: control bytes
// (below 0x20, and 0x7F) become \xNN escapes, so that the text can neither move the
// terminal's cursor nor forge a line of its own. Other bytes, UTF-8 included, pass unchanged.
kv_str kv_printable_text(const kv_str& text);
void kv_set_console_handoff(kv_console_handoff_fn handoff);

struct kv_Interface {
    // The console executes submitted lines through this (null when none is installed).
    static kv_console_handoff_fn get_console_handoff_func();
};

// Orderly fatal stop: the main loop ends at its next stall gate and exits with the code.
// A later request before the stop replaces code and message.
void kv_stall(int code, const kv_str& message);
bool kv_stall_requested();
int kv_stall_code();
kv_str kv_stall_message();

// Report helpers behind the macros; `file` is __FILE__ (relative to the source root).
void _kv_report_fail(const char* file, int line, const char* func, const char* kind, const char* cond,
                     const char* returning);
void _kv_report_error_at(const char* file, int line, const char* func);
void _kv_report_error_at(const char* file, int line, const char* func, const kv_str& message);

#define KV_IN_RANGE(m_value, m_min, m_max) ((m_min) <= (m_value) && (m_value) <= (m_max))

#define KV_FAIL_COND_TRUE(m_cond)                                                  \
    do {                                                                           \
        if (m_cond) [[unlikely]] {                                                 \
            _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", #m_cond, nullptr); \
            return;                                                                \
        }                                                                          \
    } while (0)

#define KV_FAIL_COND_TRUE_V(m_cond, m_ret)                                         \
    do {                                                                           \
        if (m_cond) [[unlikely]] {                                                 \
            _kv_report_fail(__FILE__, __LINE__, __func__, "COND_TRUE", #m_cond, #m_ret); \
            return m_ret;                                                          \
        }                                                                          \
    } while (0)

#define KV_FAIL_COND_NULL(m_ptr)                                                   \
    do {                                                                           \
        if (!(m_ptr)) [[unlikely]] {                                               \
            _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", #m_ptr, nullptr); \
            return;                                                                \
        }                                                                          \
    } while (0)

#define KV_FAIL_COND_NULL_V(m_ptr, m_ret)                                          \
    do {                                                                           \
        if (!(m_ptr)) [[unlikely]] {                                               \
            _kv_report_fail(__FILE__, __LINE__, __func__, "COND_NULL", #m_ptr, #m_ret); \
            return m_ret;                                                          \
        }                                                                          \
    } while (0)

#define KV_FAIL()                                                                  \
    do {                                                                           \
        _kv_report_fail(__FILE__, __LINE__, __func__, nullptr, nullptr, nullptr);  \
        return;                                                                    \
    } while (0)

#define KV_FAIL_V(m_ret)                                                           \
    do {                                                                           \
        _kv_report_fail(__FILE__, __LINE__, __func__, nullptr, nullptr, #m_ret);   \
        return m_ret;                                                              \
    } while (0)

// KV_ERROR_AT("message") or KV_ERROR_AT() after a message line of its own; execution continues.
#define KV_ERROR_AT(...) _kv_report_error_at(__FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
