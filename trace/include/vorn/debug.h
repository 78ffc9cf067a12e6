// SPDX-License-Identifier: MIT
// Trace channels: the channel record, the class numbers, the four entry
// points of the trace service and the inline log and format functions that
// every component which traces carries.
//
//   VORN_DEFAULT_DEBUG_CHANNEL(grelt);
//   ...
//   TRACE("opening %s\n", debugstr_w(name));
//   ERR_(file)("no such drive %c\n", letter);
//
// A statement tests the channel's cached flags byte first; only when the bit
// of its class is set are the arguments evaluated and the line written.  Each
// channel's byte starts as 0xff, so the first statement on it asks the flags
// query, which caches the real flags of a channel that no setting names.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>


enum __vorn_debug_class : std::uint32_t {
    __VORN_DBCL_FIXME = 0,
    __VORN_DBCL_ERR = 1,
    __VORN_DBCL_WARN = 2,
    __VORN_DBCL_TRACE = 3,
    // Bit 7 of a flags byte: the byte has not been initialised yet and the
    // flags query may overwrite it.
    __VORN_DBCL_INIT = 7,
};

struct __vorn_debug_channel {
    unsigned char flags;  // bit n: class n enabled; bit 7: not initialised
    char name[15];        // at most 14 characters and a NUL
};

// The facility's own services, which the layer uses too (it sits above the
// facility, so the facility never calls back into it).
//
// True when the memory at `str` cannot be read as a wide string of up to
// `max` code units (any value above INT_MAX: up to the terminator).  The
// kernel copies the memory, so an unmapped page is reported, never touched:
// no signal handler is involved and no real fault elsewhere can be masked.
bool vorn_trace_string_unreadable(const char16_t *str, std::uintptr_t max);
// The dlopen handle of the platform's core module when it is already loaded
// in the process, else null.  It never loads one.
void *vorn_trace_core_module();

// The entry points.  Each binds once, to the core module's export of the same
// name when that module is loaded, otherwise to the built-in fallback.
extern "C" {
// Flags of the channel (bit n: class n enabled).  May overwrite the channel's
// cached byte.
unsigned char __vorn_dbg_get_channel_flags(__vorn_debug_channel *channel);
// -1 when the class is disabled on the channel; otherwise the number of bytes
// written (0 when no header was due).
int __vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function);
// Writes the text; the number of bytes written.
int __vorn_dbg_output(const char *str);
// A copy of the text owned by the trace facility (never freed by the caller),
// or null when no memory is left.
const char *__vorn_dbg_strdup(const char *str);
}

// The cached test of a statement: a single test of the byte in memory and a
// branch.  The byte is read plainly on purpose: the only store into it is the
// flags query writing the same value for every thread, so a stale read merely
// reaches the query, or stops at a class that was disabled anyway.
#define __VORN_DBG_CACHED(dbcl, dbch) \
    (__builtin_expect(((dbch)->flags >> (dbcl)) & 1, 0))

// The test a statement makes before it evaluates its arguments.  A program
// tests the cached byte alone, so the first statement of a channel evaluates
// its arguments before its header asks the flags query.  The platform layer
// builds with VORN_DEBUG_QUERY_FIRST: its statements sit on every launch
// path, and the first one of each channel would otherwise format strings
// (and test their readability) only to find its class off; it asks the
// query first, which costs nothing more once the byte holds the real flags.
#ifdef VORN_DEBUG_QUERY_FIRST
#define __VORN_DBG_TEST(dbcl, dbch) __VORN_DBG_ON(dbcl, dbch)
#else
#define __VORN_DBG_TEST(dbcl, dbch) __VORN_DBG_CACHED(dbcl, dbch)
#endif

// The arguments of the statement follow the expansion of __VORN_DPRINTF and
// are picked up by __VORN_DBG_LOG, so they sit inside the tested branch.
#define __VORN_DPRINTF(dbcl, dbch)                                   \
    do {                                                             \
        if (__VORN_DBG_TEST(dbcl, dbch)) {                           \
            __vorn_debug_channel *const __vorn_dbg_ch = (dbch);      \
            const enum __vorn_debug_class __vorn_dbg_cl = (dbcl);    \
            __VORN_DBG_LOG
#define __VORN_DBG_LOG(...)                                          \
            vorn_dbg_log(__vorn_dbg_cl, __vorn_dbg_ch, __func__, __VA_ARGS__); \
        }                                                            \
    } while (0)

// Whether a class is enabled on a channel, for work that only a trace line
// needs.  The cached byte decides when its bit is clear; otherwise the flags
// query does.
#define __VORN_DBG_ON(dbcl, dbch) \
    (__VORN_DBG_CACHED(dbcl, dbch) && ((__vorn_dbg_get_channel_flags(dbch) >> (dbcl)) & 1))

#define VORN_DEFAULT_DEBUG_CHANNEL(ch)                                          \
    [[maybe_unused]] static __vorn_debug_channel __vorn_dbch_##ch = {0xff, #ch}; \
    [[maybe_unused]] static __vorn_debug_channel *const __vorn_dbch___default = &__vorn_dbch_##ch
#define VORN_DECLARE_DEBUG_CHANNEL(ch) \
    [[maybe_unused]] static __vorn_debug_channel __vorn_dbch_##ch = {0xff, #ch}

#define TRACE(...) __VORN_DPRINTF(__VORN_DBCL_TRACE, __vorn_dbch___default)(__VA_ARGS__)
#define WARN(...) __VORN_DPRINTF(__VORN_DBCL_WARN, __vorn_dbch___default)(__VA_ARGS__)
#define ERR(...) __VORN_DPRINTF(__VORN_DBCL_ERR, __vorn_dbch___default)(__VA_ARGS__)
#define FIXME(...) __VORN_DPRINTF(__VORN_DBCL_FIXME, __vorn_dbch___default)(__VA_ARGS__)

#define TRACE_(ch) __VORN_DPRINTF(__VORN_DBCL_TRACE, &__vorn_dbch_##ch)
#define WARN_(ch) __VORN_DPRINTF(__VORN_DBCL_WARN, &__vorn_dbch_##ch)
#define ERR_(ch) __VORN_DPRINTF(__VORN_DBCL_ERR, &__vorn_dbch_##ch)
#define FIXME_(ch) __VORN_DPRINTF(__VORN_DBCL_FIXME, &__vorn_dbch_##ch)

#define TRACE_ON(ch) __VORN_DBG_ON(__VORN_DBCL_TRACE, &__vorn_dbch_##ch)
#define WARN_ON(ch) __VORN_DBG_ON(__VORN_DBCL_WARN, &__vorn_dbch_##ch)
#define ERR_ON(ch) __VORN_DBG_ON(__VORN_DBCL_ERR, &__vorn_dbch_##ch)
#define FIXME_ON(ch) __VORN_DBG_ON(__VORN_DBCL_FIXME, &__vorn_dbch_##ch)

// A copy that the string copy could not make (no memory) is shown as this
// constant, so a format handed the result never sees a null pointer.
inline const char *__vorn_dbg_copy_or_null(const char *copy)
{
    return copy ? copy : "(null)";
}

// Formats the message (at most 1023 bytes; a longer one is cut) and writes it
// through the output entry.  No newline is added.
__attribute__((format(printf, 1, 0))) inline int vorn_dbg_vprintf(const char *format, va_list args)
{
    std::array<char, 1024> buffer;
    if (std::vsnprintf(buffer.data(), buffer.size(), format, args) < 0)
        buffer[0] = 0;
    buffer.back() = 0;
    return __vorn_dbg_output(buffer.data());
}

// Header, then message.  A format beginning with the byte 0x01 drops the
// class, channel and function part of the header; the 0x01 is not written.
// -1 when the class is disabled on the channel.
__attribute__((format(printf, 4, 0))) inline int vorn_dbg_vlog(enum __vorn_debug_class cls,
                                                              __vorn_debug_channel *channel,
                                                              const char *function, const char *format,
                                                              va_list args)
{
    if (format[0] == '\1') {
        ++format;
        function = nullptr;
    }
    int ret = __vorn_dbg_header(cls, channel, function);
    if (ret == -1)
        return -1;
    return ret + vorn_dbg_vprintf(format, args);
}

__attribute__((format(printf, 4, 5))) inline int vorn_dbg_log(enum __vorn_debug_class cls,
                                                             __vorn_debug_channel *channel,
                                                             const char *function, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = vorn_dbg_vlog(cls, channel, function, format, args);
    va_end(args);
    return ret;
}

// A formatted text (at most 199 bytes) as a copy owned by the trace facility.
__attribute__((format(printf, 1, 0))) inline const char *vorn_dbg_vsprintf(const char *format, va_list args)
{
    std::array<char, 200> buffer;
    if (std::vsnprintf(buffer.data(), buffer.size(), format, args) < 0)
        buffer[0] = 0;
    buffer.back() = 0;
    return __vorn_dbg_copy_or_null(__vorn_dbg_strdup(buffer.data()));
}

__attribute__((format(printf, 1, 2))) inline const char *vorn_dbg_sprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *ret = vorn_dbg_vsprintf(format, args);
    va_end(args);
    return ret;
}

// The escapes both printable forms share: a character that is printable
// ASCII, or has a short escape, goes into `buffer` as such; false for any
// other, which each form writes in its own hexadecimal notation.
inline bool __vorn_dbg_put_plain(std::array<char, 300> &buffer, std::size_t &len, unsigned c)
{
    char escape = 0;
    switch (c) {
    case '\n': escape = 'n'; break;
    case '\r': escape = 'r'; break;
    case '\t': escape = 't'; break;
    case '"': escape = '"'; break;
    case '\\': escape = '\\'; break;
    default:
        if (c < 0x20 || c > 0x7e)
            return false;
        buffer[len++] = static_cast<char>(c);
        return true;
    }
    buffer[len++] = '\\';
    buffer[len++] = escape;
    return true;
}

// Closes a printable form (the quote, three full stops when it was cut) and
// hands back the trace facility's copy of it.
inline const char *__vorn_dbg_close_quoted(std::array<char, 300> &buffer, std::size_t len, bool cut)
{
    buffer[len++] = '"';
    if (cut) {
        buffer[len++] = '.';
        buffer[len++] = '.';
        buffer[len++] = '.';
    }
    buffer[len] = 0;
    return __vorn_dbg_copy_or_null(__vorn_dbg_strdup(buffer.data()));
}

// Printable form of a wide string: L"..." with escapes, cut after about 290
// bytes with three full stops.  `n` is the number of code units to show; -1
// (or any negative value) shows the string up to its terminator.  A null,
// small or unreadable pointer gives "(null)", "#xxxx" or "(invalid)".
inline const char *vorn_dbgstr_wn(const char16_t *str, int n)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (!str)
        return "(null)";
    const auto value = reinterpret_cast<std::uintptr_t>(str);
    if ((value >> 16) == 0)
        return vorn_dbg_sprintf("#%04x", static_cast<unsigned>(value));
    if (n < 0)
        n = -1;
    if (vorn_trace_string_unreadable(str, n < 0 ? UINTPTR_MAX : static_cast<std::uintptr_t>(n)))
        return "(invalid)";
    if (n < 0) {
        n = 0;
        while (str[n])
            ++n;
    }

    std::array<char, 300> buffer;
    std::size_t len = 0;
    buffer[len++] = 'L';
    buffer[len++] = '"';
    int i = 0;
    for (; i < n && len <= 290; ++i) {
        const char16_t c = str[i];
        if (!__vorn_dbg_put_plain(buffer, len, c)) {
            buffer[len++] = '\\';
            buffer[len++] = hex[(c >> 12) & 0xf];
            buffer[len++] = hex[(c >> 8) & 0xf];
            buffer[len++] = hex[(c >> 4) & 0xf];
            buffer[len++] = hex[c & 0xf];
        }
    }
    return __vorn_dbg_close_quoted(buffer, len, i < n);
}

inline const char *vorn_dbgstr_w(const char16_t *str)
{
    return vorn_dbgstr_wn(str, -1);
}

inline const char *debugstr_w(const char16_t *str)
{
    return vorn_dbgstr_w(str);
}

// Printable form of a byte string (a Unix name, a GLib message): "..." with
// the same escapes as the wide form, every byte outside printable ASCII as
// \xNN, so nothing from outside can reach a terminal raw.  Cut like the wide
// form; `n` is the number of bytes to show, negative for up to the NUL.
inline const char *vorn_dbgstr_an(const char *str, int n)
{
    static constexpr char hex[] = "0123456789abcdef";
    if (!str)
        return "(null)";
    const auto value = reinterpret_cast<std::uintptr_t>(str);
    if ((value >> 16) == 0)
        return vorn_dbg_sprintf("#%04x", static_cast<unsigned>(value));
    if (n < 0) {
        n = 0;
        while (str[n])
            ++n;
    }

    std::array<char, 300> buffer;
    std::size_t len = 0;
    buffer[len++] = '"';
    int i = 0;
    for (; i < n && len <= 291; ++i) {
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (!__vorn_dbg_put_plain(buffer, len, c)) {
            buffer[len++] = '\\';
            buffer[len++] = 'x';
            buffer[len++] = hex[c >> 4];
            buffer[len++] = hex[c & 0xf];
        }
    }
    return __vorn_dbg_close_quoted(buffer, len, i < n);
}

inline const char *debugstr_an(const char *str, int n)
{
    return vorn_dbgstr_an(str, n);
}

inline const char *debugstr_a(const char *str)
{
    return vorn_dbgstr_an(str, -1);
}
