// SPDX-License-Identifier: MIT
// The interface's splitting of a command line into arguments.
//
// Outside double quotes, spaces and tabs separate arguments.  A run of
// backslashes is literal unless a double quote follows it; then each pair
// stands for one backslash, and an odd backslash left over makes the quote a
// literal character.  Any other double quote opens or closes a quoted part,
// except that two double quotes inside a quoted part stand for one literal
// quote and the part goes on.  An empty quoted part ("") is an argument of
// its own.
//
// The program name at the head of a CreateProcessW command line is read by
// a rule of its own (vorn_split_process_command_line): a name can hold a
// double quote or end in a backslash (a \\?\unix name can hold anything),
// and no part of a name may ever become an argument.  A parameter string
// alone splits by the rules above from its first character.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "vorn/runtime.h"
#include "vorn/testing.h"

namespace {

bool is_blank(WCHAR c)
{
    return c == u' ' || c == u'\t';
}

// Where the split puts the arguments: a vector of UTF-16 strings, or one
// block of their Unix bytes (below).  start() opens an argument, put() and
// put_run() add units to it, finish() ends it.
struct wide_args {
    std::vector<std::u16string> &args;
    void start() { args.emplace_back(); }
    void put(WCHAR c) { args.back().push_back(c); }
    void put_run(const WCHAR *p, size_t n) { args.back().append(p, n); }
    void put_repeated(size_t n, WCHAR c) { args.back().append(n, c); }
    void finish() {}
};

// The units that end a run of ordinary ones, by what they end it in: the
// terminator, a backslash and a double quote always, a blank only outside
// quotes.  One look-up per unit in the run.
constexpr unsigned char ends_quoted = 1, ends_unquoted = 2;
constexpr struct run_ends {
    unsigned char of[128] = {};
    constexpr run_ends()
    {
        for (unsigned char c : {'\0', '\\', '"'})
            of[c] = ends_quoted | ends_unquoted;
        for (unsigned char c : {' ', '\t'})
            of[c] = ends_unquoted;
    }
} run_end;

// Eight units at a time: a command line can be most of what the kernel lets
// a process pass, and nearly all of it is ordinary ASCII.
typedef unsigned short units8 __attribute__((vector_size(16)));
typedef unsigned char bytes8 __attribute__((vector_size(8)));

units8 load8(const WCHAR *p)
{
    units8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether any lane of a comparison's result is set.
template <typename Mask>
bool any_lane(Mask mask)
{
    static_assert(sizeof mask == 16);
    std::uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
    return (half[0] | half[1]) != 0;
}

// Whether none of the eight units ends a run (see run_ends) or is past ASCII.
bool plain8(units8 v, bool quoted)
{
    constexpr unsigned short past_ascii = 0x80, nul = 0, backslash = '\\', quote = '"', space = ' ', tab = '\t';
    if (any_lane((v >= past_ascii) | (v == nul) | (v == backslash) | (v == quote)))
        return false;
    return quoted || !any_lane((v == space) | (v == tab));
}

// Splits `p`, which ends at `end`, into arguments, each unit once: a run of
// ordinary units goes to the sink in one piece, so the work is one pass over
// the line.
template <typename Sink>
void split_arguments(const WCHAR *p, const WCHAR *end, Sink &out)
{
    for (;;) {
        while (*p == u' ' || *p == u'\t')
            ++p;
        if (!*p)
            break;
        out.start();
        bool quoted = false;
        while (*p) {
            // The run of units that stand for themselves.
            const WCHAR *run = p;
            const unsigned char ends = quoted ? ends_quoted : ends_unquoted;
            while (end - p >= 8 && plain8(load8(p), quoted))
                p += 8;
            while (*p >= 0x80 || !(run_end.of[*p] & ends))
                ++p;
            if (p != run)
                out.put_run(run, static_cast<size_t>(p - run));
            if (!*p || (!quoted && (*p == u' ' || *p == u'\t')))
                break;
            if (*p == u'\\') {
                size_t n = 0;
                while (p[n] == u'\\')
                    ++n;
                if (p[n] == u'"') {
                    out.put_repeated(n / 2, u'\\');
                    p += n;
                    if (n % 2) {
                        out.put(u'"');
                        ++p;
                    }
                } else {
                    out.put_repeated(n, u'\\');
                    p += n;
                }
            } else {  // a double quote
                if (quoted && p[1] == u'"') {
                    out.put(u'"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            }
        }
        out.finish();
    }
}

// The program's token at the head of a CreateProcessW command line, to
// `out`; where the arguments behind it begin, or null for a line of blanks.
template <typename Sink>
const WCHAR *split_program(const WCHAR *application, const WCHAR *p, Sink &out)
{
    while (is_blank(*p))
        ++p;
    if (!*p)
        return nullptr;
    out.start();
    const std::u16string_view app = application ? std::u16string_view(application) : std::u16string_view();
    if (!app.empty() && p[0] == u'"' && std::char_traits<WCHAR>::compare(p + 1, app.data(), app.size()) == 0 &&
        p[app.size() + 1] == u'"') {
        // The application name in double quotes: exactly that, whatever it
        // holds.  (The comparison stops at the line's end, where the name
        // holds no terminator.)
        out.put_run(app.data(), app.size());
        p += app.size() + 2;
    } else {
        // Up to the next blank outside double quotes; backslashes are
        // literal and the quotes only group.
        bool quoted = false;
        for (; *p && (quoted || !is_blank(*p)); ++p) {
            if (*p == u'"')
                quoted = !quoted;
            else
                out.put(*p);
        }
    }
    out.finish();
    return p;
}

// The arguments as the Unix bytes of each, written straight into one block
// sized once for the worst case (three bytes per unit, a terminator per
// argument): the same bytes as vorn_bytes_from_utf16 gives for each.
struct byte_args {
    vorn_argument_block &block;
    char *at = nullptr;
    WCHAR high = 0;  // a high surrogate waiting for its low half
    void start()
    {
        block.offsets.push_back(static_cast<size_t>(at - block.bytes.get()));
    }
    void encode(char32_t c)
    {
        if (c < 0x80) {
            *at++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *at++ = static_cast<char>(0xC0 | (c >> 6));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (c >> 12));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (c >> 18));
            *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *at++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    void put(WCHAR c)
    {
        if (high) {
            const WCHAR h = high;
            high = 0;
            if (c >= 0xDC00 && c <= 0xDFFF) {
                encode(0x10000 + ((static_cast<char32_t>(h) - 0xD800) << 10) + (c - 0xDC00));
                return;
            }
            encode(h);
        }
        if (c >= 0xD800 && c <= 0xDBFF)
            high = c;
        else if (c >= 0xDC80 && c <= 0xDCFF)
            *at++ = static_cast<char>(c - 0xDC00);  // an escaped byte: exactly that byte
        else
            encode(c);
    }
    void put_run(const WCHAR *p, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            if (!high) {
                for (; i + 8 <= n; i += 8) {
                    const units8 v = load8(p + i);
                    constexpr unsigned short past_ascii = 0x80;
                    if (any_lane(v >= past_ascii))
                        break;
                    const bytes8 b = __builtin_convertvector(v, bytes8);
                    std::memcpy(at, &b, sizeof b);
                    at += 8;
                }
                while (i < n && p[i] < 0x80)
                    *at++ = static_cast<char>(p[i++]);
                if (i == n)
                    break;
            }
            put(p[i++]);
        }
    }
    void put_repeated(size_t n, WCHAR c)
    {
        for (size_t i = 0; i < n; ++i)
            put(c);
    }
    void finish()
    {
        if (high) {
            encode(high);
            high = 0;
        }
        *at++ = 0;
    }
};

}  // namespace

std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    wide_args out{args};
    if (command_line)
        split_arguments(command_line, command_line + wcslen(command_line), out);
    return args;
}

std::vector<std::u16string> vorn_split_process_command_line(const WCHAR *application, const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    if (!command_line)
        return args;
    wide_args out{args};
    if (const WCHAR *rest = split_program(application, command_line, out))
        split_arguments(rest, command_line + wcslen(command_line), out);
    return args;
}

bool vorn_split_process_command_line_bytes(const WCHAR *application, const WCHAR *command_line,
                                           vorn_argument_block &block, std::u16string *program)
{
    if (program) {
        // The token as it is: a name need not survive a trip through bytes
        // (a lone surrogate does not).
        program->clear();
        std::vector<std::u16string> token;
        wide_args wide{token};
        if (command_line && split_program(application, command_line, wide))
            *program = std::move(token[0]);
    }
    block.offsets.clear();
    block.bytes.reset();
    if (!command_line)
        return true;
    // The program's token may be the application name, which the line only
    // holds in quotes: room for the longer of the two.
    const size_t line_units = wcslen(command_line);
    const size_t units = line_units + (application ? wcslen(application) : 0);
    block.bytes.reset(static_cast<char *>(vorn_malloc_filled(3 * units + 2)));
    if (!block.bytes)
        return false;
    byte_args out{block, block.bytes.get()};
    if (const WCHAR *rest = split_program(application, command_line, out))
        split_arguments(rest, command_line + line_units, out);
    return true;
}
