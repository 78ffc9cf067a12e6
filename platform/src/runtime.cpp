// SPDX-License-Identifier: MIT
// The wide C run-time on WCHAR and the lossless byte <-> UTF-16 conversions.
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal.h"
#include "vorn/runtime.h"
#include "vorn_sys/kernel.h"

// Every text the command prints is measured first, the usage text among
// them, and a launch measures each of its arguments, which can be most of
// what the kernel lets a process pass, and then the command line they make.
// So this looks at whole aligned blocks: an aligned block never crosses
// into another page, so reading past the terminator within it cannot fault;
// the address sanitizer cannot know that, hence the attribute.
#if defined(__SSE2__)
namespace {
// A bit for each byte of the aligned 16-byte `block` that is part of a zero
// unit.
__attribute__((no_sanitize("address"), always_inline)) inline unsigned zeros_in(const char *block)
{
    const __m128i units = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, _mm_setzero_si128())));
}
}  // namespace

__attribute__((no_sanitize("address"))) size_t wcslen(const WCHAR *s)
{
    const auto at = reinterpret_cast<std::uintptr_t>(s);
    if (at % sizeof(WCHAR)) {  // not where a WCHAR belongs: unit by unit
        const WCHAR *p = s;
        while (*p)
            ++p;
        return static_cast<size_t>(p - s);
    }
    // Sixteen bytes at a time, the first block holding `s` with the lanes
    // before it masked off.  No block is read that begins past the
    // terminator, so a memory checker sees each read reach the string.
    const char *const start = reinterpret_cast<const char *>(s);
    const char *block = reinterpret_cast<const char *>(at & ~std::uintptr_t(15));
    if (const unsigned mask = zeros_in(block) >> (at % 16))
        return static_cast<size_t>(__builtin_ctz(mask)) / sizeof(WCHAR);
    for (;;) {
        block += 16;
        if (const unsigned mask = zeros_in(block))
            return static_cast<size_t>(block + __builtin_ctz(mask) - start) / sizeof(WCHAR);
    }
}
#else
__attribute__((no_sanitize("address"))) size_t wcslen(const WCHAR *s)
{
    const WCHAR *p = s;
    while (reinterpret_cast<std::uintptr_t>(p) % sizeof(std::uint64_t)) {
        if (!*p)
            return static_cast<size_t>(p - s);
        ++p;
    }
    constexpr std::uint64_t ones = 0x0001000100010001ULL;
    constexpr std::uint64_t highs = 0x8000800080008000ULL;
    for (;; p += 4) {
        std::uint64_t word;
        __builtin_memcpy(&word, p, sizeof(word));
        if ((word - ones) & ~word & highs)
            break;
    }
    while (*p)
        ++p;
    return static_cast<size_t>(p - s);
}
#endif

WCHAR *wcschr(const WCHAR *s, WCHAR c)
{
    for (;; ++s) {
        if (*s == c)
            return const_cast<WCHAR *>(s);
        if (!*s)
            return nullptr;
    }
}

WCHAR *wcsrchr(const WCHAR *s, WCHAR c)
{
    const WCHAR *found = nullptr;
    for (;; ++s) {
        if (*s == c)
            found = s;
        if (!*s)
            return const_cast<WCHAR *>(found);
    }
}

WCHAR *wcspbrk(const WCHAR *s, const WCHAR *accept)
{
    for (; *s; ++s)
        for (const WCHAR *a = accept; *a; ++a)
            if (*s == *a)
                return const_cast<WCHAR *>(s);
    return nullptr;
}

// Orders by code unit, not by code point: a surrogate pair sorts below U+FF5E because its first
// unit is at most 0xDBFF.
int wcscmp(const WCHAR *a, const WCHAR *b)
{
    while (*a && *a == *b)
        ++a, ++b;
    return (*a > *b) - (*a < *b);
}

int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        if (*a != *b)
            return (*a > *b) - (*a < *b);
        if (!*a)
            return 0;
    }
    return 0;
}

WCHAR *wcscpy(WCHAR *dst, const WCHAR *src)
{
    WCHAR *d = dst;
    while ((*d++ = *src++))
        ;
    return dst;
}

WCHAR *wcscat(WCHAR *dst, const WCHAR *src)
{
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

WCHAR *_wcsdup(const WCHAR *s)
{
    size_t bytes = (wcslen(s) + 1) * sizeof(WCHAR);
    auto *copy = static_cast<WCHAR *>(std::malloc(bytes));
    if (copy)
        std::memcpy(copy, s, bytes);
    return copy;
}

// --- bounded wide formatting ------------------------------------------------

namespace {

// Collects output and drops what does not fit, remembering that in `overflow`. `len` stays at or
// below count - 1, which keeps a place for the terminator; with count 4, "hello" leaves "hel".
// `count` must not be 0.
struct wide_sink {
    WCHAR *buf;
    size_t count;  // capacity including the terminator
    size_t len = 0;
    bool overflow = false;

    void put(WCHAR c)
    {
        if (len + 1 < count)
            buf[len++] = c;
        else
            overflow = true;
    }
};

struct spec_flags {
    bool left = false;
    bool zero = false;
    int width = 0;
    // Negative means no precision was given; a negative value from '*' therefore counts as none.
    int precision = -1;
};

void put_padded(wide_sink &out, const spec_flags &f, const WCHAR *text, size_t n, WCHAR pad = u' ')
{
    size_t width = f.width > 0 ? static_cast<size_t>(f.width) : 0;
    if (!f.left)
        for (size_t i = n; i < width; ++i)
            out.put(pad);
    for (size_t i = 0; i < n; ++i)
        out.put(text[i]);
    if (f.left)
        for (size_t i = n; i < width; ++i)
            out.put(u' ');
}

// Builds the digits lowest first, adds precision zeros and the sign, then reverses: -7 with
// precision 3 collects 7, 0, 0, - and becomes "-007".
void put_number(wide_sink &out, spec_flags f, unsigned long long value, bool negative, unsigned base, bool upper)
{
    WCHAR digits[32];
    size_t n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Runs at least once, so the value 0 still gives a digit.
    do {
        digits[n++] = static_cast<WCHAR>(set[value % base]);
        value /= base;
    } while (value);
    // The limit of 30 leaves room for the sign in the 32-unit arrays; a 64-bit value in decimal
    // needs at most 20 digits.
    while (f.precision >= 0 && n < static_cast<size_t>(f.precision) && n < 30)
        digits[n++] = u'0';
    if (negative)
        digits[n++] = u'-';
    WCHAR text[32];
    for (size_t i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    // A precision or left alignment switches zero padding off. For -42 and width 5, n is 3 with
    // the sign, so "-", two zeros and "42" give "-0042".
    if (f.zero && !f.left && f.precision < 0) {
        // Zero padding goes between the sign and the digits.
        size_t width = f.width > 0 ? static_cast<size_t>(f.width) : 0;
        size_t start = 0;
        if (negative) {
            out.put(u'-');
            start = 1;
        }
        for (size_t i = n; i < width; ++i)
            out.put(u'0');
        for (size_t i = start; i < n; ++i)
            out.put(text[i]);
        return;
    }
    put_padded(out, f, text, n);
}

}  // namespace

int swprintf(WCHAR *buf, size_t count, const WCHAR *fmt, ...)
{
    if (!buf || count == 0)
        return -1;
    wide_sink out{buf, count};
    va_list ap;
    va_start(ap, fmt);
    for (const WCHAR *p = fmt; *p; ++p) {
        if (*p != u'%') {
            out.put(*p);
            continue;
        }
        ++p;
        spec_flags f;
        for (;; ++p) {
            if (*p == u'-')
                f.left = true;
            else if (*p == u'0')
                f.zero = true;
            else
                break;
        }
        if (*p == u'*') {
            f.width = va_arg(ap, int);
            if (f.width < 0) {
                f.left = true;
                f.width = -f.width;
            }
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9')
                f.width = f.width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            f.precision = 0;
            if (*p == u'*') {
                f.precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9')
                    f.precision = f.precision * 10 + (*p++ - u'0');
            }
        }
        int longs = 0;
        while (*p == u'l') {
            ++longs;
            ++p;
        }
        switch (*p) {
        case u's': {
            const WCHAR *s = va_arg(ap, const WCHAR *);
            if (!s)
                s = u"(null)";
            size_t n = 0;
            while (s[n] && (f.precision < 0 || n < static_cast<size_t>(f.precision)))
                ++n;
            put_padded(out, f, s, n);
            break;
        }
        case u'c': {
            WCHAR c = static_cast<WCHAR>(va_arg(ap, int));
            put_padded(out, f, &c, 1);
            break;
        }
        case u'd':
        case u'i': {
            long long v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            put_number(out, f, mag, v < 0, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
                                   : longs    ? va_arg(ap, unsigned long)
                                              : va_arg(ap, unsigned int);
            put_number(out, f, v, false, *p == u'u' ? 10 : 16, *p == u'X');
            break;
        }
        case u'p': {
            auto v = reinterpret_cast<std::uintptr_t>(va_arg(ap, void *));
            out.put(u'0');
            out.put(u'x');
            put_number(out, f, v, false, 16, false);
            break;
        }
        case u'%':
            out.put(u'%');
            break;
        case 0:
            --p;  // a lone '%' at the end: stop at the terminator
            break;
        default:
            out.put(u'%');
            out.put(*p);
            break;
        }
    }
    va_end(ap);
    buf[out.len] = 0;
    return out.overflow ? -1 : static_cast<int>(out.len);
}

// --- lossless conversions ---------------------------------------------------

namespace {

// An undecodable byte b becomes the unit 0xDC00 + b, so 0xE9 turns into 0xDCE9. Valid UTF-8 never
// decodes to a low surrogate on its own, which keeps these units distinguishable.
constexpr char32_t escape_base = 0xDC00;

// Length of the valid UTF-8 sequence at s[0..n), or 0 when s[0] does not
// start one.  Overlong forms, encoded surrogates and values above U+10FFFF
// are not valid.
size_t utf8_sequence(const unsigned char *s, size_t n, char32_t &cp)
{
    // Needs n of at least 1. `cp` is meaningful only when the result is not 0.
    unsigned char b = s[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t len;
    char32_t min;
    // 0xC0 and 0xC1 could only start overlong forms, and lead bytes from 0xF5 up only values above
    // U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives 0xD800, a
    // surrogate, and F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Emits at most one unit per input byte (a four-byte sequence gives two), which the buffer size in
// vorn_wcsdup_from_bytes depends on.
template <typename Out>
void decode_bytes(std::string_view bytes, Out &&put)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            put(static_cast<WCHAR>(s[i++]));
            continue;
        }
        char32_t cp;
        size_t len = utf8_sequence(s + i, n - i, cp);
        if (len == 0) {
            put(static_cast<WCHAR>(escape_base + s[i]));
            // Only the one byte is consumed, so decoding resumes at the next: C3 41 gives 0xDCC3
            // and then 'A'.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair
            // D83D DE00.
            cp -= 0x10000;
            put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<WCHAR>(cp));
        }
        i += len;
    }
}

// The exact round trip is from bytes to UTF-16 and back. The other way may differ: the escapes
// DCC3 DCA9 are written as C3 A9, which decodes to a single U+00E9.
template <typename Out>
void encode_utf16(std::u16string_view text, Out &&put)
{
    size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t c = text[i];
        // Pairs are tested before escapes because the ranges overlap: in D83D DC80 the second unit
        // belongs to U+1F480 and is not an escaped 0x80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            // An escaped byte: exactly the byte that could not be decoded.
            put(static_cast<char>(c - escape_base));
            continue;
        }
        // Other lone surrogates cannot come from bytes; they are written in
        // the generalised three-byte form so nothing is silently dropped.
        if (c < 0x80) {
            put(static_cast<char>(c));
        } else if (c < 0x800) {
            put(static_cast<char>(0xC0 | (c >> 6)));
            put(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            put(static_cast<char>(0xE0 | (c >> 12)));
            put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (c >> 18)));
            put(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

}  // namespace

std::u16string vorn_utf16_from_bytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    decode_bytes(bytes, [&](WCHAR c) { out.push_back(c); });
    return out;
}

std::string vorn_bytes_from_utf16(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    encode_utf16(text, [&](char c) { out.push_back(c); });
    return out;
}

void *vorn_malloc_filled(size_t bytes)
{
    // A huge page only fills a fault in a 2 MiB range that is wholly inside
    // the mapping and has no small page yet.  A block of the heap's own has
    // its header in its first page, written before any advice, so the block
    // is aligned instead: the header sits in the page before it.  Rounded up
    // to whole huge pages, so that the last one is inside the mapping too;
    // what is never written stays address space only.  A system without
    // transparent huge pages ignores the advice.
    constexpr size_t huge = size_t(2) << 20;
    if (bytes < huge || bytes > SIZE_MAX - huge)
        return std::malloc(bytes);
    const size_t rounded = (bytes + huge - 1) & ~(huge - 1);
    void *p = std::aligned_alloc(huge, rounded);
    // The alignment asks for up to two huge pages of address space more;
    // where a limit leaves no room for them, the block is an ordinary one.
    if (!p)
        return std::malloc(bytes);
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

size_t vorn_wcs_from_bytes(const char *bytes, WCHAR *out)
{
    std::string_view in(bytes);
    // Arguments and environment values are mostly ASCII: eight bytes at a
    // time while they are, the rest decoded as it comes.
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    size_t i = 0;
    for (; i + 8 <= in.size(); i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, s + i, sizeof chunk);
        if (chunk & 0x8080808080808080ull)
            break;
        typedef unsigned char bytes8 __attribute__((vector_size(8)));
        typedef unsigned short units8 __attribute__((vector_size(16)));
        bytes8 b;
        std::memcpy(&b, &chunk, sizeof b);
        const units8 u = __builtin_convertvector(b, units8);
        std::memcpy(out + i, &u, sizeof u);
    }
    size_t len = i;
    decode_bytes(in.substr(i), [&](WCHAR c) { out[len++] = c; });
    out[len] = 0;
    return len;
}

WCHAR *vorn_wcsdup_from_bytes(const char *bytes)
{
    // Never more code units than bytes.
    auto *out = static_cast<WCHAR *>(std::malloc((std::strlen(bytes) + 1) * sizeof(WCHAR)));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    vorn_wcs_from_bytes(bytes, out);
    return out;
}

// The result comes from malloc and is owned by the caller; null with errno ENOMEM when there is no
// memory.
char *vorn_strdup_from_utf16(const WCHAR *text)
{
    std::u16string_view in(text, wcslen(text));
    // At most three bytes per code unit (a pair takes four for two units).
    auto *out = static_cast<char *>(std::malloc(in.size() * 3 + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t len = 0;
    encode_utf16(in, [&](char c) { out[len++] = c; });
    out[len] = 0;
    return out;
}

// --- the signal state the command inherited ---------------------------------

namespace {

constexpr int tracked_signals[] = {SIGPIPE, SIGINT, SIGCHLD};

struct inherited_state {
    bool recorded = false;
    void (*disposition[3])(int) = {SIG_DFL, SIG_DFL, SIG_DFL};
    unsigned long mask = 0;
} inherited;

}  // namespace

void vorn_startup_record_signals()
{
    for (size_t i = 0; i < std::size(tracked_signals); ++i) {
        struct sigaction old;
        if (sigaction(tracked_signals[i], nullptr, &old) == 0)
            inherited.disposition[i] = old.sa_handler == SIG_IGN ? SIG_IGN : SIG_DFL;
    }
    kcall(SYS_rt_sigprocmask, SIG_BLOCK, 0, reinterpret_cast<long>(&inherited.mask), kernel_sigset_size);
    inherited.recorded = true;
}

void vorn_child_restore_signals()
{
    if (!inherited.recorded)
        return;
    for (size_t i = 0; i < std::size(tracked_signals); ++i) {
        kernel_sigaction act{};
        act.handler = inherited.disposition[i];
        kcall(SYS_rt_sigaction, tracked_signals[i], reinterpret_cast<long>(&act), 0, kernel_sigset_size);
    }
    set_signal_mask(inherited.mask);
}
