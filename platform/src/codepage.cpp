// SPDX-License-Identifier: MIT
// Code pages: the OEM and ANSI code pages of the user's locale and the
// terminal's charset, and conversions between UTF-16 and code pages (iconv
// for all but UTF-8, with one converter per charset kept for the thread).
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "vorn/console.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/runtime.h"

// Code-page traces share the console's channel: both are what the user sees.
VORN_DEFAULT_DEBUG_CHANNEL(console);

namespace {

// --- the user's locale ------------------------------------------------------

// The locale that governs character handling, as the C library would choose
// it: LC_ALL, LC_CTYPE, then LANG; "C" when none is set.
const char *ctype_locale()
{
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = std::getenv(name);
        if (v && *v)
            return v;
    }
    return "C";
}

// The codeset part of a locale name ("de_DE.UTF-8@euro" gives "UTF-8"),
// empty when there is none.
std::string_view locale_codeset(std::string_view locale)
{
    size_t dot = locale.find('.');
    if (dot == std::string_view::npos)
        return {};
    std::string_view cs = locale.substr(dot + 1);
    return cs.substr(0, cs.find('@'));
}

bool is_utf8_name(std::string_view cs)
{
    // "UTF-8", "utf8", "UTF_8" ...: the letters u, t, f, the digit 8, and
    // any dashes or underscores between them.
    constexpr char want[] = "utf8";
    size_t k = 0;
    for (char c : cs) {
        if (c == '-' || c == '_')
            continue;
        if (k == 4 || vorn_ascii_lower(c) != want[k])
            return false;
        ++k;
    }
    return k == 4;
}

struct code_pages {
    UINT oem;
    UINT ansi;
};

// Code pages by primary language (the low ten bits of a language id).
struct language_code_pages {
    WORD primary;
    code_pages cp;
};

constexpr language_code_pages language_table[] = {
    {0x01, {720, 1256}},  // Arabic
    {0x02, {866, 1251}},  // Bulgarian
    {0x03, {850, 1252}},  // Catalan
    {0x04, {936, 936}},   // Chinese (Simplified; Traditional below)
    {0x05, {852, 1250}},  // Czech
    {0x06, {850, 1252}},  // Danish
    {0x07, {850, 1252}},  // German
    {0x08, {737, 1253}},  // Greek
    {0x09, {850, 1252}},  // English (US English below)
    {0x0A, {850, 1252}},  // Spanish
    {0x0B, {850, 1252}},  // Finnish
    {0x0C, {850, 1252}},  // French
    {0x0D, {862, 1255}},  // Hebrew
    {0x0E, {852, 1250}},  // Hungarian
    {0x0F, {850, 1252}},  // Icelandic
    {0x10, {850, 1252}},  // Italian
    {0x11, {932, 932}},   // Japanese
    {0x12, {949, 949}},   // Korean
    {0x13, {850, 1252}},  // Dutch
    {0x14, {850, 1252}},  // Norwegian
    {0x15, {852, 1250}},  // Polish
    {0x16, {850, 1252}},  // Portuguese
    {0x18, {852, 1250}},  // Romanian
    {0x19, {866, 1251}},  // Russian
    {0x1A, {852, 1250}},  // Croatian
    {0x1B, {852, 1250}},  // Slovak
    {0x1C, {852, 1250}},  // Albanian
    {0x1D, {850, 1252}},  // Swedish
    {0x1E, {874, 874}},   // Thai
    {0x1F, {857, 1254}},  // Turkish
    {0x20, {720, 1256}},  // Urdu
    {0x21, {850, 1252}},  // Indonesian
    {0x22, {866, 1251}},  // Ukrainian
    {0x23, {866, 1251}},  // Belarusian
    {0x24, {852, 1250}},  // Slovenian
    {0x25, {775, 1257}},  // Estonian
    {0x26, {775, 1257}},  // Latvian
    {0x27, {775, 1257}},  // Lithuanian
    {0x29, {720, 1256}},  // Persian
    {0x2A, {1258, 1258}}, // Vietnamese
    {0x2B, {CP_UTF8, CP_UTF8}},  // Armenian: no DOS or Windows code page has its script
    {0x2D, {850, 1252}},  // Basque
    {0x2F, {866, 1251}},  // Macedonian
    {0x36, {850, 1252}},  // Afrikaans
    {0x37, {CP_UTF8, CP_UTF8}},  // Georgian: likewise
    {0x3C, {850, 1252}},  // Irish
    {0x3E, {850, 1252}},  // Malay
    {0x39, {CP_UTF8, CP_UTF8}},  // Hindi: likewise
    {0x3F, {866, 1251}},  // Kazakh
    {0x41, {437, 1252}},  // Swahili
    {0x52, {850, 1252}},  // Welsh
    {0x56, {850, 1252}},  // Galician
};

code_pages code_pages_of(WORD language)
{
    switch (language) {
    case 0x0409:  // US English keeps the original PC code page
        return {437, 1252};
    case 0x0404:  // Chinese (Traditional): Taiwan, Hong Kong, Macao
    case 0x0C04:
    case 0x1404:
        return {950, 950};
    case 0x8018:  // Asturian
        return {850, 1252};
    }
    WORD primary = language & 0x3FF;
    for (const auto &l : language_table)
        if (l.primary == primary)
            return l.cp;
    return {437, 1252};
}

const char *iconv_name(UINT cp);

// The code page of a locale's codeset, as its name is written in locale
// names ("KOI8-R", "ISO-8859-1", "iso88591", "eucJP", "CP1251"): compared
// without regard to case, dashes and underscores.  0 for a codeset this
// layer has no code page for.
UINT code_page_of_codeset(std::string_view cs)
{
    std::string n;
    for (char c : cs)
        if (c != '-' && c != '_')
            n += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (n.empty())
        return 0;
    if (is_utf8_name(n))
        return CP_UTF8;
    static constexpr struct {
        char name[14];
        UINT cp;
    } named[] = {
        {"koi8r", 20866},   {"koi8u", 21866},    {"ascii", 20127},  {"usascii", 20127}, {"ansix3.41968", 20127},
        {"eucjp", 20932},   {"gb18030", 54936},  {"gbk", 936},      {"gb2312", 936},    {"euccn", 936},
        {"big5", 950},      {"big5hkscs", 950},  {"euckr", 51949},  {"sjis", 932},      {"shiftjis", 932},
        {"tis620", 874},    {"utf7", 65000},
    };
    for (const auto &e : named)
        if (n == e.name)
            return e.cp;
    // ISO-8859-n, and the numbered code pages under their usual names.
    struct prefix {
        const char *text;
        UINT base;
    };
    for (const prefix &p : {prefix{"iso8859", 28590}, prefix{"cp", 0}, prefix{"windows", 0}, prefix{"ibm", 0}}) {
        std::string_view rest(n);
        if (rest.substr(0, strlen(p.text)) != p.text)
            continue;
        rest.remove_prefix(strlen(p.text));
        if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos)
            return 0;
        UINT number = 0;
        for (char c : rest)
            number = number * 10 + static_cast<UINT>(c - '0');
        UINT cp = p.base + number;
        return iconv_name(cp) ? cp : 0;
    }
    return 0;
}

// The code pages of the user's locale: its own character set, so pipes and
// files get the bytes every other program of that locale writes; only a
// locale that names no codeset (or one without a code page here) gets the
// DOS and Windows code pages of its language.
code_pages user_code_pages()
{
    const char *locale = ctype_locale();
    if (UINT cp = code_page_of_codeset(locale_codeset(locale)))
        return {cp, cp};
    return code_pages_of(vorn_language_from_locale(locale));
}

// --- conversions ------------------------------------------------------------

constexpr const char *host_utf16 = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";

// A code page's name for iconv; null for a code page this layer does not
// know.
const char *iconv_name(UINT cp)
{
    // The name is held in the entry, not pointed to, so that the table is
    // constant data the loader maps without relocating it.  The converter
    // cache compares names by address; a code page's name keeps the address
    // of its entry.
    struct named {
        UINT cp;
        char name[12];  // the longest, "ISO-8859-15", fits
    };
    static constexpr named names[] = {
        {437, "CP437"},     {720, "CP720"},     {737, "CP737"},       {775, "CP775"},     {850, "CP850"},
        {852, "CP852"},     {855, "CP855"},     {857, "CP857"},       {858, "CP858"},     {860, "CP860"},
        {861, "CP861"},     {862, "CP862"},     {863, "CP863"},       {864, "CP864"},     {865, "CP865"},
        {866, "CP866"},     {869, "CP869"},     {874, "CP874"},       {932, "CP932"},     {936, "CP936"},
        {949, "CP949"},     {950, "CP950"},     {1250, "CP1250"},     {1251, "CP1251"},   {1252, "CP1252"},
        {1253, "CP1253"},   {1254, "CP1254"},   {1255, "CP1255"},     {1256, "CP1256"},   {1257, "CP1257"},
        {1258, "CP1258"},   {20127, "ASCII"},   {20866, "KOI8-R"},    {21866, "KOI8-U"},  {20932, "EUC-JP"},
        {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
        {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"},
        {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {51932, "EUC-JP"},
        {51949, "EUC-KR"},  {54936, "GB18030"}, {65000, "UTF-7"},
    };
    for (const auto &n : names)
        if (n.cp == cp)
            return n.name;
    return nullptr;
}

// One conversion descriptor per charset and direction, kept for the life of
// the thread: a text is converted run by run (and, for a terminal that needs
// it, character by character), and each run would otherwise open and close
// a descriptor.  The first open loads the converter module; that cost (about
// 0.2 ms) is paid once per process either way.  bench_usage's german_cp850
// case: 6.9 us a message with the cache, 8.0 us reopening each time.
class iconv_cache {
public:
    ~iconv_cache()
    {
        for (auto &e : entries_)
            if (e.cd != reinterpret_cast<iconv_t>(-1))
                iconv_close(e.cd);
    }
    // Null-equivalent (iconv_t)-1 when iconv has no such converter.
    iconv_t get(const char *to, const char *from)
    {
        for (auto &e : entries_)
            if (e.used && e.to == to && e.from == from) {
                iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
                return e.cd;
            }
        auto &e = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        if (e.used && e.cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(e.cd);
        e.used = true;
        e.to = to;
        e.from = from;
        e.cd = iconv_open(to, from);
        return e.cd;
    }

private:
    struct entry {
        bool used = false;
        std::string to, from;
        iconv_t cd = reinterpret_cast<iconv_t>(-1);
    };
    std::array<entry, 4> entries_;
    size_t next_ = 0;
};

thread_local iconv_cache converters;

bool is_escaped_byte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

// The nearest plain character for typographic punctuation a code page lacks
// (translated texts quote with „“ and ‘’, which DOS code pages do not have);
// null when there is none and the default character must do.
const char *best_fit(char16_t c)
{
    switch (c) {
    case 0x00A0: case 0x2002: case 0x2003: case 0x2009: case 0x202F:
        return " ";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
        return "-";
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032:
        return "'";
    case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033:
        return "\"";
    case 0x2039:
        return "<";
    case 0x203A:
        return ">";
    case 0x2026:
        return "...";
    case 0x2022:
        return "*";
    }
    return nullptr;
}

// Appends what stands for the unit at `pos` of `in`, which the code page
// cannot encode: the byte an escaped byte stands for, a best fit (unless
// `exact`), or the default character.  Returns the units consumed (2 for a
// surrogate pair).
size_t append_unmappable(std::u16string_view in, size_t pos, std::string &out, std::string_view default_char,
                         bool &used_default, bool exact)
{
    char16_t c = in[pos];
    if (is_escaped_byte(c)) {
        out.push_back(static_cast<char>(c - 0xDC00));
        return 1;
    }
    bool pair = c >= 0xD800 && c <= 0xDBFF && pos + 1 < in.size() && in[pos + 1] >= 0xDC00 && in[pos + 1] <= 0xDFFF;
    const char *fit = exact ? nullptr : best_fit(c);
    if (fit) {
        out += fit;
    } else {
        out += default_char;
        used_default = true;
    }
    return pair ? 2 : 1;
}

// Appends `in` converted to the charset `to` through iconv.  A character the charset lacks
// becomes its best fit (unless `exact`) or `default_char` (and sets
// `used_default`); an escaped byte (U+DC80..U+DCFF) becomes the byte it
// stands for, so names survive.  False with the last error set when iconv
// has no converter for `to`.
bool encode_iconv(const char *to, std::u16string_view in, std::string &out, std::string_view default_char,
                  bool &used_default, bool exact = false)
{
    iconv_t cd = converters.get(to, host_utf16);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t out_used = out.size();  // appends to what `out` holds
    out.resize(out_used + in.size() * 2 + 16);
    size_t pos = 0;  // code units consumed
    for (;;) {
        // Once the input is used up, one more pass without input writes out
        // any shift state a stateful charset (UTF-7, say) still holds.
        bool input_left = pos < in.size();
        auto *src = const_cast<char *>(reinterpret_cast<const char *>(in.data() + pos));
        size_t src_left = (in.size() - pos) * sizeof(char16_t);
        char *dst = out.data() + out_used;
        size_t dst_left = out.size() - out_used;
        size_t r = input_left ? iconv(cd, &src, &src_left, &dst, &dst_left) : iconv(cd, nullptr, nullptr, &dst, &dst_left);
        int err = errno;
        if (input_left)
            pos = in.size() - src_left / sizeof(char16_t);
        out_used = out.size() - dst_left;
        if (r != static_cast<size_t>(-1)) {
            if (!input_left)
                break;
            continue;
        }
        if (err == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (!input_left)
            break;
        // EILSEQ or EINVAL: the unit at `pos` cannot be converted.
        out.resize(out_used);
        pos += append_unmappable(in, pos, out, default_char, used_default, exact);
        out_used = out.size();
        if (out.size() < out_used + 16)
            out.resize(out_used + 16 + (in.size() - pos) * 2);
    }
    out.resize(out_used);
    return true;
}

// Bytes of the charset `from` to UTF-16 through iconv.  A byte that does not
// decode becomes an escaped byte (U+DC80..U+DCFF for bytes from 0x80; a
// lower byte stands for itself), or, when `strict`, fails the call with
// ERROR_NO_UNICODE_TRANSLATION.
bool decode_iconv(const char *from, std::string_view in, std::u16string &out, bool strict)
{
    iconv_t cd = converters.get(host_utf16, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out.clear();
    out.resize(in.size() + 16);
    size_t out_used = 0;  // code units
    size_t pos = 0;       // bytes consumed
    while (pos < in.size()) {
        auto *src = const_cast<char *>(in.data() + pos);
        size_t src_left = in.size() - pos;
        char *dst = reinterpret_cast<char *>(out.data() + out_used);
        size_t dst_left = (out.size() - out_used) * sizeof(char16_t);
        size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        int err = errno;
        pos = in.size() - src_left;
        out_used = out.size() - dst_left / sizeof(char16_t);
        if (r != static_cast<size_t>(-1))
            break;
        if (err == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        auto b = static_cast<unsigned char>(in[pos]);
        if (out.size() < out_used + 1)
            out.resize(out.size() * 2);
        out[out_used++] = b >= 0x80 ? static_cast<char16_t>(0xDC00 + b) : b;
        ++pos;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(out_used);
    return true;
}

// Code pages whose bytes below 0x80 are ASCII and that keep no shift state:
// there, runs of ASCII are copied as they are and only the rest goes through
// a converter, piece by piece.  (Arabic DOS, 864, puts its own percent sign
// at 0x25; UTF-7 shifts.)
bool ascii_transparent(UINT cp)
{
    if (cp == 864 || cp == 65000)
        return false;
    return cp < 20000 || cp == 20127 || cp == 20866 || cp == 21866 || cp == 20932 || (cp >= 28591 && cp <= 28605) ||
           cp == 51932 || cp == 51949 || cp == 54936 || cp == CP_UTF8;
}

// The number of leading code units of `s` below 0x80, tested sixteen at a
// time in 64-bit words so that the common case, a text all in ASCII, costs one
// quick pass.
size_t ascii_prefix(const char16_t *s, size_t n)
{
    constexpr std::uint64_t high_bits = 0xFF80FF80FF80FF80ull;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint64_t w[4];
        std::memcpy(w, s + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) & high_bits)
            break;
    }
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

void narrow_ascii(const char16_t *__restrict s, size_t n, char *__restrict d)
{
    // Blocks of a fixed size, which the compiler turns into vector code.
    size_t k = 0;
    for (; k + 16 <= n; k += 16)
        for (size_t b = 0; b < 16; ++b)
            d[k + b] = static_cast<char>(s[k + b]);
    for (; k < n; ++k)
        d[k] = static_cast<char>(s[k]);
}

// Appends `in` to `out`: ASCII copied, every maximal run of other code units
// handed to `convert` (which appends its bytes).  A surrogate pair is never
// split, since both of its halves lie above ASCII.
template <typename Convert>
bool convert_runs(std::u16string_view in, std::string &out, Convert &&convert)
{
    out.reserve(out.size() + in.size() + 16);
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        size_t j = i + ascii_prefix(in.data() + i, n - i);
        if (j > i) {
            size_t old = out.size();
            out.resize(old + (j - i));
            narrow_ascii(in.data() + i, j - i, out.data() + old);
        }
        i = j;
        while (j < n && in[j] >= 0x80)
            ++j;
        if (j > i && !convert(in.substr(i, j - i)))
            return false;
        i = j;
    }
    return true;
}

// UTF-16 to UTF-8 with the layer's lossless rule for escaped bytes.
std::string utf8_from(std::u16string_view in)
{
    std::string out;
    convert_runs(in, out, [&](std::u16string_view run) {
        out += vorn_bytes_from_utf16(run);
        return true;
    });
    return out;
}

bool is_single_byte(UINT cp)
{
    return (cp >= 437 && cp <= 874) || (cp >= 1250 && cp <= 1258) || cp == 20127 || cp == 20866 || cp == 21866 ||
           (cp >= 28591 && cp <= 28605);
}

// The upper half of a single-byte code page, read once through iconv and
// kept sorted by character, so that encoding a character is a short search
// rather than a converter call for every letter of a translated text.
// bench_usage's german_cp850 case: 6.9 us a message with the table, 15.5 us
// through iconv run by run.
class single_byte_table {
public:
    bool load(UINT cp, const char *name)
    {
        cp_ = cp;
        count_ = 0;
        iconv_t cd = converters.get(host_utf16, name);
        if (cd == reinterpret_cast<iconv_t>(-1))
            return false;
        for (unsigned b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b);
            char16_t out[2];
            char *src = &in, *dst = reinterpret_cast<char *>(out);
            size_t src_left = 1, dst_left = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || dst_left != sizeof(char16_t))
                continue;  // an unused byte
            map_[count_++] = {out[0], static_cast<unsigned char>(b)};
        }
        std::stable_sort(map_.begin(), map_.begin() + count_,
                         [](const entry &a, const entry &b) { return a.c < b.c; });
        return true;
    }
    UINT code_page() const { return cp_; }
    // The byte for `c`, or -1.
    int find(char16_t c) const
    {
        auto end = map_.begin() + count_;
        auto it = std::lower_bound(map_.begin(), end, c, [](const entry &e, char16_t v) { return e.c < v; });
        return it != end && it->c == c ? it->byte : -1;
    }

private:
    struct entry {
        char16_t c;
        unsigned char byte;
    };
    UINT cp_ = 0;
    size_t count_ = 0;
    std::array<entry, 128> map_{};
};

thread_local std::array<single_byte_table, 2> single_byte_tables;
thread_local size_t single_byte_next = 0;

const single_byte_table *single_byte_table_for(UINT cp, const char *name)
{
    for (const auto &t : single_byte_tables)
        if (t.code_page() == cp)
            return &t;
    auto &t = single_byte_tables[single_byte_next];
    single_byte_next = (single_byte_next + 1) % single_byte_tables.size();
    return t.load(cp, name) ? &t : nullptr;
}

// `in` in code page `cp` (not UTF-8), appended to `out`.
bool encode_code_page(UINT cp, const char *name, std::u16string_view in, std::string &out,
                      std::string_view default_char, bool &used_default, bool exact)
{
    if (!ascii_transparent(cp))
        return encode_iconv(name, in, out, default_char, used_default, exact);
    const single_byte_table *table = is_single_byte(cp) ? single_byte_table_for(cp, name) : nullptr;
    return convert_runs(in, out, [&](std::u16string_view run) {
        if (!table)
            return encode_iconv(name, run, out, default_char, used_default, exact);
        for (size_t i = 0; i < run.size();) {
            int b = table->find(run[i]);
            if (b >= 0) {
                out.push_back(static_cast<char>(b));
                ++i;
            } else {
                i += append_unmappable(run, i, out, default_char, used_default, exact);
            }
        }
        return true;
    });
}

// Validates UTF-16 for WC_ERR_INVALID_CHARS: no lone surrogate at all.
bool is_well_formed_utf16(std::u16string_view s)
{
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

UINT resolve_code_page(UINT cp)
{
    switch (cp) {
    case CP_ACP:
    case CP_THREAD_ACP:
        return GetACP();
    case CP_OEMCP:
        return GetOEMCP();
    }
    return cp;
}

// A code page the layer itself reports from GetOEMCP or GetACP but the
// system's iconv lacks (CP720, Arabic DOS) still gets readable output:
// ASCII, with the default character for everything else.
const char *iconv_name_or_fallback(UINT cp)
{
    const char *name = iconv_name(cp);
    if (!name)
        return nullptr;
    if (converters.get(name, host_utf16) == reinterpret_cast<iconv_t>(-1)) {
        WARN("no converter for code page %u; writing ASCII\n", cp);
        return "ASCII";
    }
    return name;
}

// --- the terminal's charset -------------------------------------------------

// A byte that a terminal obeys rather than shows: a C0 control but tab and
// line feed, DEL, and a C1 control, which a terminal of an 8-bit charset
// reads as one (0x9B is CSI, like ESC [).
bool is_control_byte(unsigned char b, bool c1 = true)
{
    return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F || (c1 && b >= 0x80 && b <= 0x9F);
}

bool holds_control_byte(std::string_view bytes, bool c1 = true)
{
    return std::any_of(bytes.begin(), bytes.end(),
                       [c1](char c) { return is_control_byte(static_cast<unsigned char>(c), c1); });
}

// Whether the bytes of one character reach the terminal as a character.  A
// byte of 0x80..0x9F alone is a C1 control; inside the sequence of a
// multi-byte character (a lead byte of Shift_JIS, say) it is part of that
// character.  A C0 control or DEL is obeyed wherever it stands, so a
// stateful charset's escape sequences never pass.
bool shows_as_character(std::string_view bytes)
{
    return !holds_control_byte(bytes, bytes.size() == 1);
}

}  // namespace

// `text`, already safe as characters, in the terminal's charset `charset`,
// where a character may still encode to a control byte (U+203A is 0x9B in
// CP1252 and CP1251): such a character is taken as one the charset lacks,
// shown as its best fit, else the replacement character, else '?'.  False
// when iconv has no converter.
bool vorn_encode_for_terminal(const char *charset, std::u16string_view text, std::string &out)
{
    bool used_default = false;
    if (!encode_iconv(charset, text, out, "?", used_default))
        return false;
    if (!holds_control_byte(out))
        return true;
    // Some byte may be a control: character by character, each on its own
    // (from the initial shift state, ending in it).  A run of ASCII, which
    // holds no control here, goes in one piece, unless the charset turns out
    // not to keep ASCII as it is.
    out.clear();
    std::string one;
    bool ascii_runs = true;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        if (ascii_runs && text[i] < 0x80)
            while (i + n < text.size() && text[i + n] < 0x80)
                ++n;
        else if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                 text[i + 1] <= 0xDFFF)
            n = 2;
        std::u16string_view c = text.substr(i, n);
        one.clear();
        encode_iconv(charset, c, one, "?", used_default);
        const bool ascii_run = n > 1 && c[0] < 0x80;
        if (ascii_run && holds_control_byte(one)) {
            ascii_runs = false;
            continue;
        }
        i += n;
        if (ascii_run || shows_as_character(one)) {
            out += one;
            continue;
        }
        std::u16string fit;
        for (const char *p = best_fit(c[0]); p && *p; ++p)
            fit.push_back(static_cast<unsigned char>(*p));
        std::string shown = "?";
        for (std::u16string_view stand_in : {std::u16string_view(fit), std::u16string_view(u"\uFFFD")}) {
            one.clear();
            bool lacking = false;
            if (!stand_in.empty() && encode_iconv(charset, stand_in, one, "", lacking, true) && !lacking &&
                !holds_control_byte(one)) {
                shown = one;
                break;
            }
        }
        out += shown;
    }
    return true;
}

// The terminal's character set as the user's locale names it: UTF-8 under a
// UTF-8 locale; the locale's own codeset when it names one or when the
// locale is installed; ASCII for the C and POSIX locales.
std::string vorn_terminal_charset()
{
    const char *locale = ctype_locale();
    std::string_view cs = locale_codeset(locale);
    if (is_utf8_name(cs))
        return "UTF-8";
    if (!cs.empty())
        return std::string(cs);
    if (!std::strcmp(locale, "C") || !std::strcmp(locale, "POSIX"))
        return "ASCII";
    if (locale_t loc = newlocale(LC_CTYPE_MASK, locale, nullptr)) {
        std::string name = nl_langinfo_l(CODESET, loc);
        freelocale(loc);
        return is_utf8_name(name) ? "UTF-8" : name;
    }
    return "UTF-8";
}

std::string vorn_utf8_from(std::u16string_view in)
{
    return utf8_from(in);
}

UINT GetOEMCP()
{
    return user_code_pages().oem;
}

UINT GetACP()
{
    return user_code_pages().ansi;
}

namespace {

// The size rules of both conversions: a destination size of 0 asks for the
// size; a destination too small fails and receives nothing.
template <typename Unit>
int deliver(const std::basic_string<Unit> &out, Unit *dest, int dest_size)
{
    if (out.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int needed = static_cast<int>(out.size());
    if (dest_size == 0)
        return needed;
    if (needed > dest_size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dest, out.data(), out.size() * sizeof(Unit));
    return needed;
}

}  // namespace

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int wide_len, LPSTR multi, int multi_size,
                        LPCSTR default_char, LPBOOL used_default)
{
    if (!wide || wide_len == 0 || wide_len < -1 || multi_size < 0 || (multi_size > 0 && !multi)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = resolve_code_page(code_page);
    size_t len = wide_len == -1 ? wcslen(wide) + 1 : static_cast<size_t>(wide_len);
    std::u16string_view in(wide, len);

    // Plain ASCII in a code page that keeps ASCII as it is: the bytes are
    // the code units, straight into the caller's buffer.
    if (ascii_transparent(cp) && len <= static_cast<size_t>(INT32_MAX) && ascii_prefix(wide, len) == len &&
        (cp != CP_UTF8 || (!default_char && !used_default && !(flags & ~WC_ERR_INVALID_CHARS))) &&
        (cp == CP_UTF8 || iconv_name(cp))) {
        if (used_default)
            *used_default = FALSE;
        if (multi_size == 0)
            return static_cast<int>(len);
        if (len > static_cast<size_t>(multi_size)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        narrow_ascii(wide, len, multi);
        return static_cast<int>(len);
    }

    std::string out;
    bool defaulted = false;

    if (cp == CP_UTF8) {
        // UTF-8 has no default character; the platform refuses one.
        if (default_char || used_default || (flags & ~WC_ERR_INVALID_CHARS)) {
            SetLastError(flags & ~WC_ERR_INVALID_CHARS ? ERROR_INVALID_FLAGS : ERROR_INVALID_PARAMETER);
            return 0;
        }
        if ((flags & WC_ERR_INVALID_CHARS) && !is_well_formed_utf16(in)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        out = utf8_from(in);
    } else {
        const char *name = iconv_name_or_fallback(cp);
        if (!name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::string_view dflt = "?";
        if (default_char && *default_char)
            dflt = std::string_view(default_char, default_char[1] ? 2 : 1);
        if (!encode_code_page(cp, name, in, out, dflt, defaulted, flags & WC_NO_BEST_FIT_CHARS))
            return 0;
        if (used_default)
            *used_default = defaulted;
    }

    return deliver(out, multi, multi_size);
}

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR multi, int multi_len, LPWSTR wide, int wide_size)
{
    if (!multi || multi_len == 0 || multi_len < -1 || wide_size < 0 || (wide_size > 0 && !wide)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    UINT cp = resolve_code_page(code_page);
    size_t len = multi_len == -1 ? std::strlen(multi) + 1 : static_cast<size_t>(multi_len);
    std::string_view in(multi, len);
    std::u16string out;
    bool strict = flags & MB_ERR_INVALID_CHARS;

    if (cp == CP_UTF8) {
        out = vorn_utf16_from_bytes(in);
        if (strict)
            for (char16_t c : out)
                if (is_escaped_byte(c)) {
                    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                    return 0;
                }
    } else {
        const char *name = iconv_name(cp);
        if (!name) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        if (!decode_iconv(name, in, out, strict))
            return 0;
    }

    return deliver(out, wide, wide_size);
}
