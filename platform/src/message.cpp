// SPDX-License-Identifier: MIT
// Strings and messages: the string tables compiled into the executable, the
// user's language, the layer's own texts for its error codes, and string
// comparison with case folding.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/message.h"
#include "vorn/resource.h"
#include "vorn/runtime.h"

VORN_DEFAULT_DEBUG_CHANNEL(console);

// The tables come from the program (tools/mkstrings); a program without
// tables still links, and LoadStringW then fails cleanly.  The translations
// of the system texts come the same way; without them FormatMessageW gives
// its English texts.
extern const WCHAR vorn_string_pool[] __attribute__((weak));
extern const vorn_string_entry vorn_string_entries[] __attribute__((weak));
extern const vorn_string_table vorn_string_tables[] __attribute__((weak));
extern const UINT vorn_string_table_count __attribute__((weak));
extern const vorn_string_table vorn_message_tables[] __attribute__((weak));
extern const UINT vorn_message_table_count __attribute__((weak));

namespace {

// --- the user's language ----------------------------------------------------

// Names and texts are held in the tables' entries rather than pointed to, so
// that the tables are constant data the loader maps without relocating them.
struct language_name {
    char name[7];  // "ll", "lll", "ll_CC" or "lll_CC"
    WORD id;
};

// Language ids of the interface.  A bare "ll" gives the language's main
// country, as the platform's neutral locale names do; "ll_CC" with a country
// not listed here gives the same.
constexpr language_name language_names[] = {
    {"af", 0x0436},    {"af_ZA", 0x0436}, {"ar", 0x0401},    {"ar_SA", 0x0401}, {"ar_IQ", 0x0801},
    {"ar_EG", 0x0C01}, {"ar_LY", 0x1001}, {"ar_DZ", 0x1401}, {"ar_MA", 0x1801}, {"ar_TN", 0x1C01},
    {"ar_OM", 0x2001}, {"ar_YE", 0x2401}, {"ar_SY", 0x2801}, {"ar_JO", 0x2C01}, {"ar_LB", 0x3001},
    {"ar_KW", 0x3401}, {"ar_AE", 0x3801}, {"ar_BH", 0x3C01}, {"ar_QA", 0x4001}, {"ast", 0x8018},
    {"ast_ES", 0x8018}, {"be", 0x0423},   {"be_BY", 0x0423}, {"bg", 0x0402},    {"bg_BG", 0x0402},
    {"ca", 0x0403},    {"ca_ES", 0x0403}, {"ca_AD", 0x0403}, {"cs", 0x0405},    {"cs_CZ", 0x0405},
    {"cy", 0x0452},    {"cy_GB", 0x0452}, {"da", 0x0406},    {"da_DK", 0x0406}, {"de", 0x0407},
    {"de_DE", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"el", 0x0408},    {"el_GR", 0x0408}, {"en", 0x0409},    {"en_US", 0x0409}, {"en_GB", 0x0809},
    {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09},
    {"en_JM", 0x2009}, {"en_BZ", 0x2809}, {"en_TT", 0x2C09}, {"en_ZW", 0x3009}, {"en_PH", 0x3409},
    {"en_IN", 0x4009}, {"en_MY", 0x4409}, {"en_SG", 0x4809}, {"es", 0x0C0A},    {"es_ES", 0x0C0A},
    {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A}, {"es_PA", 0x180A}, {"es_DO", 0x1C0A},
    {"es_VE", 0x200A}, {"es_CO", 0x240A}, {"es_PE", 0x280A}, {"es_AR", 0x2C0A}, {"es_EC", 0x300A},
    {"es_CL", 0x340A}, {"es_UY", 0x380A}, {"es_PY", 0x3C0A}, {"es_BO", 0x400A}, {"es_SV", 0x440A},
    {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A}, {"es_US", 0x540A}, {"et", 0x0425},
    {"et_EE", 0x0425}, {"eu", 0x042D},    {"eu_ES", 0x042D}, {"fa", 0x0429},    {"fa_IR", 0x0429},
    {"fi", 0x040B},    {"fi_FI", 0x040B}, {"fr", 0x040C},    {"fr_FR", 0x040C}, {"fr_BE", 0x080C},
    {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"fr_MC", 0x180C}, {"ga", 0x083C},
    {"ga_IE", 0x083C}, {"gl", 0x0456},    {"gl_ES", 0x0456}, {"he", 0x040D},    {"he_IL", 0x040D},
    {"iw", 0x040D},    {"iw_IL", 0x040D}, {"hi", 0x0439},    {"hi_IN", 0x0439}, {"hr", 0x041A},
    {"hr_HR", 0x041A}, {"hr_BA", 0x101A}, {"hu", 0x040E},    {"hu_HU", 0x040E}, {"hy", 0x042B},
    {"hy_AM", 0x042B}, {"id", 0x0421},    {"id_ID", 0x0421}, {"is", 0x040F},    {"is_IS", 0x040F},
    {"it", 0x0410},    {"it_IT", 0x0410}, {"it_CH", 0x0810}, {"ja", 0x0411},    {"ja_JP", 0x0411},
    {"ka", 0x0437},    {"ka_GE", 0x0437}, {"kk", 0x043F},    {"kk_KZ", 0x043F}, {"ko", 0x0412},
    {"ko_KR", 0x0412}, {"lt", 0x0427},    {"lt_LT", 0x0427}, {"lv", 0x0426},    {"lv_LV", 0x0426},
    {"mk", 0x042F},    {"mk_MK", 0x042F}, {"ms", 0x043E},    {"ms_MY", 0x043E}, {"nb", 0x0414},
    {"nb_NO", 0x0414}, {"no", 0x0414},    {"no_NO", 0x0414}, {"nn", 0x0814},    {"nn_NO", 0x0814},
    {"nl", 0x0413},    {"nl_NL", 0x0413}, {"nl_BE", 0x0813}, {"pl", 0x0415},    {"pl_PL", 0x0415},
    {"pt", 0x0416},    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"ro", 0x0418},    {"ro_RO", 0x0418},
    {"ro_MD", 0x0818}, {"ru", 0x0419},    {"ru_RU", 0x0419}, {"ru_MD", 0x0819}, {"sk", 0x041B},
    {"sk_SK", 0x041B}, {"sl", 0x0424},    {"sl_SI", 0x0424}, {"sq", 0x041C},    {"sq_AL", 0x041C},
    {"sv", 0x041D},    {"sv_SE", 0x041D}, {"sv_FI", 0x081D}, {"sw", 0x0441},    {"sw_KE", 0x0441},
    {"th", 0x041E},    {"th_TH", 0x041E}, {"tr", 0x041F},    {"tr_TR", 0x041F}, {"uk", 0x0422},
    {"uk_UA", 0x0422}, {"ur", 0x0420},    {"ur_PK", 0x0420}, {"vi", 0x042A},    {"vi_VN", 0x042A},
    {"zh", 0x0804},    {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"zh_MO", 0x1404},
};

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

WORD lookup_language(const std::string &name)
{
    for (const auto &l : language_names)
        if (l.name[0] == name[0] && name == l.name)
            return l.id;
    return 0;
}

const char *user_language_text()
{
    // LANGUAGE is a colon-separated list of preferences; its first entry
    // counts.  The others are whole locale names.
    static thread_local std::string first;
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = std::getenv(name);
        if (!v || !*v)
            continue;
        if (!std::strcmp(name, "LANGUAGE")) {
            first.assign(v, std::strcspn(v, ":"));
            v = first.c_str();
        }
        if (vorn_language_from_locale(v))
            return v;
    }
    return "C";
}

// --- string tables ----------------------------------------------------------

const vorn_string_table *find_in(const vorn_string_table *tables, const UINT *count, WORD language)
{
    if (!count || !tables)
        return nullptr;
    for (UINT i = 0; i < *count; ++i)
        if (tables[i].language == language)
            return &tables[i];
    return nullptr;
}

const vorn_string_table *find_table(WORD language)
{
    return find_in(vorn_string_tables, &vorn_string_table_count, language);
}

// The table of the same written language, for a regional variant that
// has no table of its own and whose neutral table is not what its readers
// read: Chinese of Hong Kong and Macao is written in Traditional
// characters, of Singapore in Simplified ones, and Nynorsk readers read
// Bokmal.  0 when the language has no such table.
WORD written_language(WORD language)
{
    switch (language) {
    case 0x0C04:  // Chinese (Hong Kong)
    case 0x1404:  // Chinese (Macao)
        return 0x0404;
    case 0x1004:  // Chinese (Singapore)
        return 0x0804;
    case 0x0814:  // Norwegian Nynorsk
        return 0x0414;
    }
    return 0;
}

// The tables to try for `language`, in the platform's order: the exact
// language, the same written language, the neutral table of its primary
// language, US English, neutral English.  A 0 stands for no table.
std::array<WORD, 5> table_order(WORD language)
{
    return {language, written_language(language), static_cast<WORD>(language & 0x3FF), 0x0409, 0x0009};
}

// The language of the table whose texts the user reads: the first of the
// order above that the program has, or 0 when it has none.  Every table
// holds every id, so this is the table LoadStringW reads each text from.
WORD table_language(WORD language)
{
    for (WORD lang : table_order(language))
        if (lang && find_table(lang))
            return lang;
    return 0;
}

// The pool and the entries are read here, not through the accessors of
// vorn/resource.h: a reference made in the header, before this file declares
// the symbols weak, may stay a strong one, and a program without tables
// would not link.
const WCHAR *text_of(const vorn_string_entry *entry)
{
    return vorn_string_pool + entry->offset;
}

const vorn_string_entry *find_entry(const vorn_string_table *table, UINT id)
{
    const vorn_string_entry *entries = vorn_string_entries + table->first;
    for (UINT i = 0; i < table->count; ++i)
        if (entries[i].id == id)
            return &entries[i];
    return nullptr;
}

// --- message texts ----------------------------------------------------------

struct message_text {
    DWORD code;
    WCHAR text[64];  // the longest text below fits; a longer one does not compile
};

// The layer's own English text for every error code it produces.  %1 is the
// name the failing call was about, where the caller passes one, so a text
// names %1 only where that name is what it speaks of; no text uses a second
// insert, since callers pass a single argument.
constexpr message_text message_texts[] = {
    {ERROR_SUCCESS, u"The operation succeeded."},
    {ERROR_INVALID_FUNCTION, u"The requested function is not valid here."},
    {ERROR_FILE_NOT_FOUND, u"The file %1 cannot be found."},
    {ERROR_PATH_NOT_FOUND, u"The path to %1 cannot be found."},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open to open %1."},
    {ERROR_ACCESS_DENIED, u"Access to %1 is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory is available to carry out this command."},
    // What a search for a program could not look through.
    {ERROR_BAD_ENVIRONMENT, u"PATH or one of its entries is too long to search for %1."},
    {ERROR_INVALID_DATA, u"The data is not valid."},
    {ERROR_OUTOFMEMORY, u"Memory ran out before the operation could be completed."},
    {ERROR_NO_MORE_FILES, u"There are no more files."},
    {ERROR_NOT_READY, u"The device is not ready."},
    {ERROR_WRITE_FAULT, u"The device cannot be written to."},
    {ERROR_READ_FAULT, u"The device cannot be read from."},
    {ERROR_GEN_FAILURE, u"A device or the system failed to carry out the operation."},
    {ERROR_SHARING_VIOLATION, u"%1 is in use by another process and cannot be accessed."},
    {ERROR_HANDLE_DISK_FULL, u"The disk is full."},
    {ERROR_NOT_SUPPORTED, u"This request is not supported."},
    {ERROR_FILE_EXISTS, u"The file %1 already exists."},
    {ERROR_INVALID_PARAMETER, u"A parameter is not valid."},
    {ERROR_BROKEN_PIPE, u"The other end of the pipe has been closed."},
    {ERROR_DISK_FULL, u"There is not enough space left on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer given to a system call is too small."},
    {ERROR_INVALID_NAME, u"The name %1 is not valid as a file, directory or volume name."},
    {ERROR_MOD_NOT_FOUND, u"A module needed by %1 cannot be found."},
    {ERROR_PROC_NOT_FOUND, u"The procedure cannot be found."},
    {ERROR_NEGATIVE_SEEK, u"The position would lie before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty."},
    {ERROR_BUSY, u"The resource is busy."},
    {ERROR_ALREADY_EXISTS, u"%1 cannot be created because it already exists."},
    {ERROR_BAD_EXE_FORMAT, u"%1 is not a valid application for this system."},
    {ERROR_ENVVAR_NOT_FOUND, u"The environment variable was not found."},
    {ERROR_FILENAME_EXCED_RANGE, u"The name %1 is too long."},
    {ERROR_PIPE_BUSY, u"All instances of the pipe are busy."},
    {ERROR_NO_DATA, u"The pipe is being closed; nothing more can be written to it."},
    {ERROR_MORE_DATA, u"More data is available."},
    // About the directory to start in, never the name the caller passes.
    {ERROR_DIRECTORY, u"The directory to start in does not exist or is not a directory."},
    {ERROR_NOT_OWNER, u"The calling thread does not own the lock."},
    {ERROR_PARTIAL_COPY, u"Only part of a memory read or write was carried out."},
    {ERROR_MR_MID_NOT_FOUND, u"No message text exists for the message number."},
    {ERROR_INVALID_ADDRESS, u"The address is not valid."},
    {ERROR_INVALID_FLAGS, u"The flags are not valid."},
    {ERROR_NO_UNICODE_TRANSLATION, u"A character has no equivalent in the target code page."},
    {ERROR_TOO_MANY_LINKS, u"The file cannot take any more links."},
    {ERROR_NO_ASSOCIATION, u"No application is associated with %1 for this operation."},
    {ERROR_DDE_FAIL, u"The application did not take the request to open %1."},
    // An application's own program or library, never the document itself.
    {ERROR_DLL_NOT_FOUND, u"A program or library needed to open %1 cannot be found."},
    {ERROR_PRIVILEGE_NOT_HELD, u"The caller lacks a privilege this operation requires."},
    {ERROR_NO_SYSTEM_RESOURCES, u"The system lacks the resources to complete this request."},
    {ERROR_TIMEOUT, u"The operation timed out."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, u"The program file holds no resources."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The program file holds no resources of the requested type."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, u"The requested resource is not in the program file."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"The program file holds no resource in the requested language."},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name %1 cannot be resolved."},
};

const WCHAR *find_message(DWORD code)
{
    for (const auto &m : message_texts)
        if (m.code == code)
            return m.text;
    return nullptr;
}

// The translation of `code` in the table of `language`, or null.  English is
// the layer's own, so an English table is never consulted.
const WCHAR *find_translation(DWORD code, WORD language)
{
    if ((language & 0x3FF) == 0x09)
        return nullptr;
    const vorn_string_table *table = find_in(vorn_message_tables, &vorn_message_table_count, language);
    if (!table)
        return nullptr;
    const vorn_string_entry *entry = find_entry(table, code);
    return entry ? text_of(entry) : nullptr;
}

// The system text of `code`: for language 0 (or a neutral one) in the
// language of the string table LoadStringW reads, or English; else in the
// language asked for, its written language or its neutral table.  An
// explicit language other than English that has no text fails, as the
// platform's does.
const WCHAR *system_message(DWORD code, DWORD language_id)
{
    const WCHAR *english = find_message(code);
    if (!english) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return nullptr;
    }
    if ((language_id & 0x3FF) == 0) {
        // The user's texts are in the language of the string table that
        // LoadStringW reads, so the system text after a failure's first
        // lines is in the same language as they are.  That table's language
        // alone counts: the neutral table of another primary language is not
        // the user's (Asturian's id, 0x8018, has Romanian's primary
        // language), so a language without system texts of its own shows
        // English, like its 103.
        WORD language = table_language(GetUserDefaultUILanguage());
        const WCHAR *text = language ? find_translation(code, language) : nullptr;
        return text ? text : english;
    }
    const WORD language = static_cast<WORD>(language_id);
    for (WORD lang : {language, written_language(language), static_cast<WORD>(language & 0x3FF)})
        if (lang)
            if (const WCHAR *text = find_translation(code, lang))
                return text;
    if ((language & 0x3FF) == 0x09)
        return english;
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

// The argument `n` (1-based) of the inserts.
DWORD_PTR insert_argument(DWORD flags, va_list *args, unsigned n)
{
    if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
        return reinterpret_cast<const DWORD_PTR *>(args)[n - 1];
    // A va_list of pointer-sized arguments: the n-th is reached from a copy,
    // so an insert may be used more than once.
    va_list copy;
    va_copy(copy, *args);
    DWORD_PTR value = 0;
    for (unsigned i = 0; i < n; ++i)
        value = va_arg(copy, DWORD_PTR);
    va_end(copy);
    return value;
}

void append_narrow(std::u16string &out, const char *s)
{
    for (; *s; ++s)
        out.push_back(static_cast<unsigned char>(*s));
}

// Formats one insert with its printf-style format ("s" when none is given).
void append_insert(std::u16string &out, std::u16string_view format, DWORD_PTR value)
{
    // The conversion letter decides: strings are wide (s, ls, ws, S); the
    // rest are numbers and characters, formatted as printf would.
    char conv = format.empty() ? 's' : static_cast<char>(format.back());
    if (conv == 's' || conv == 'S') {
        const auto *s = reinterpret_cast<const WCHAR *>(value);
        if (!s)
            append_narrow(out, "(null)");
        else
            out.append(s, wcslen(s));
        return;
    }
    if (conv == 'c' || conv == 'C') {
        out.push_back(static_cast<WCHAR>(value));
        return;
    }
    // Numbers: only flags, a width and a precision of the caller's format
    // reach printf, with a conversion that takes one integer; anything else
    // (an asterisk, %n, a letter printf does not know) prints as unsigned
    // decimal, so a message source can never make printf read or write
    // memory on its own.
    if (conv != 'd' && conv != 'i' && conv != 'u' && conv != 'x' && conv != 'X' && conv != 'o')
        conv = 'u';
    // Flags, then a width and a precision of at most two digits each.
    std::string printf_format = "%";
    std::u16string_view f = format.substr(0, format.size() - 1);
    size_t i = 0;
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0'))
        printf_format.push_back(static_cast<char>(f[i++]));
    for (int part = 0; part < 2; ++part) {
        if (part == 1) {
            if (i >= f.size() || f[i] != '.')
                break;
            printf_format.push_back(f[i++]);
        }
        for (int digits = 0; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i)
            if (digits++ < 2)
                printf_format.push_back(static_cast<char>(f[i]));
    }
    printf_format += "ll";
    printf_format.push_back(conv);
    char buf[128];
    if (conv == 'd' || conv == 'i')
        std::snprintf(buf, sizeof buf, printf_format.c_str(), static_cast<long long>(static_cast<std::intptr_t>(value)));
    else
        std::snprintf(buf, sizeof buf, printf_format.c_str(), static_cast<unsigned long long>(value));
    append_narrow(out, buf);
}

// Expands a message source: inserts %1..%99 (with an optional !format!),
// %0 (end, no line break), %n (line break), %t, %r, %% and the other escaped
// characters.  False with ERROR_INVALID_PARAMETER when inserts are needed
// but no arguments were given.
bool expand(const WCHAR *src, DWORD flags, va_list *args, std::u16string &out)
{
    bool inserts = !(flags & FORMAT_MESSAGE_IGNORE_INSERTS);
    bool one_line = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK;
    for (const WCHAR *p = src; *p; ++p) {
        if (one_line && (*p == u'\r' || *p == u'\n')) {
            // A line break of the source is a space in one-line output.
            if (*p == u'\r' && p[1] == u'\n')
                ++p;
            out.push_back(u' ');
            continue;
        }
        if (*p != u'%' || !inserts) {
            out.push_back(*p);
            continue;
        }
        WCHAR c = p[1];
        if (c >= u'1' && c <= u'9') {
            unsigned n = c - u'0';
            ++p;
            if (p[1] >= u'0' && p[1] <= u'9') {
                n = n * 10 + (p[1] - u'0');
                ++p;
            }
            std::u16string_view format;
            if (p[1] == u'!') {
                const WCHAR *end = wcschr(p + 2, u'!');
                if (end) {
                    format = std::u16string_view(p + 2, static_cast<size_t>(end - (p + 2)));
                    p = end;
                }
            }
            if (!args) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            append_insert(out, format, insert_argument(flags, args, n));
            continue;
        }
        switch (c) {
        case 0:
            out.push_back(u'%');
            return true;
        case u'0':
            return true;
        case u'n':
            // The layer's texts end lines with a line feed alone, as every
            // text it writes does.
            out.push_back(u'\n');
            break;
        case u't':
            out.push_back(u'\t');
            break;
        case u'r':
            out.push_back(u'\r');
            break;
        default:
            out.push_back(c);  // %%, %., %!, %space ...
            break;
        }
        ++p;
    }
    return true;
}

// --- case folding -----------------------------------------------------------

// Simple case folding (one code point to one) for the scripts the command's
// users write: Latin-1, Latin Extended-A and parts of -B, Greek, Cyrillic,
// Armenian, Latin Extended Additional and the full-width forms.
char32_t fold(char32_t c)
{
    if (c < 0x80)
        return vorn_ascii_lower(c);
    if (c < 0x100) {
        if (c == 0xB5)
            return 0x3BC;  // micro sign to small mu
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
            return c + 32;
        return c;
    }
    if (c < 0x180) {
        // Pairs of capital and small letters, capital first, with the run
        // from U+0139 to U+0148 and from U+0179 to U+017E starting on an odd
        // code point; U+0130, U+0131, U+0138 and U+0149 have no simple fold.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149)
            return c;
        if (c == 0x178)
            return 0xFF;
        if (c == 0x17F)
            return 's';
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x1CD && c <= 0x1DC)
        return (c & 1) ? c + 1 : c;
    if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233))
        return (c & 1) ? c : c + 1;
    if (c == 0x345)
        return 0x3B9;  // combining iota subscript
    if (c >= 0x370 && c < 0x400) {
        if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
            return c + 32;
        switch (c) {
        case 0x370: case 0x372: case 0x376: return c + 1;
        case 0x37F: return 0x3F3;
        case 0x386: return 0x3AC;
        case 0x388: case 0x389: case 0x38A: return c + 37;
        case 0x38C: return 0x3CC;
        case 0x38E: case 0x38F: return c + 63;
        case 0x3C2: return 0x3C3;
        case 0x3CF: return 0x3D7;
        case 0x3D0: return 0x3B2;
        case 0x3D1: return 0x3B8;
        case 0x3D5: return 0x3C6;
        case 0x3D6: return 0x3C0;
        case 0x3F0: return 0x3BA;
        case 0x3F1: return 0x3C1;
        case 0x3F4: return 0x3B8;
        case 0x3F5: return 0x3B5;
        case 0x3F7: return 0x3F8;
        case 0x3F9: return 0x3F2;
        case 0x3FA: return 0x3FB;
        case 0x3FD: case 0x3FE: case 0x3FF: return c - 130;
        }
        if (c >= 0x3D8 && c <= 0x3EF)
            return (c & 1) ? c : c + 1;
        return c;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c < 0x410)
            return c + 80;
        if (c < 0x430)
            return c + 32;
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
            return (c & 1) ? c : c + 1;
        if (c == 0x4C0)
            return 0x4CF;
        if (c >= 0x4C1 && c <= 0x4CE)
            return (c & 1) ? c + 1 : c;
        return c;
    }
    if (c >= 0x531 && c <= 0x556)
        return c + 48;  // Armenian
    if (c >= 0x10A0 && c <= 0x10C5)
        return c + 7264;  // Georgian Asomtavruli to Nuskhuri
    if (c >= 0x1C90 && c <= 0x1CBF && c != 0x1CBB && c != 0x1CBC)
        return c - 3008;  // Georgian Mtavruli to Mkhedruli
    if (c >= 0x1E00 && c <= 0x1EFF) {
        if (c == 0x1E9B)
            return 0x1E61;
        if (c == 0x1E9E)
            return 0xDF;
        if (c >= 0x1E96 && c <= 0x1E9F)
            return c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0xFF21 && c <= 0xFF3A)
        return c + 32;
    return c;
}

// The next code point of `s` at `i`: a surrogate pair is one code point, an
// unpaired surrogate stands for itself.
char32_t next_code_point(std::u16string_view s, size_t &i)
{
    char32_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF)
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    return c;
}

}  // namespace

WORD vorn_language_from_locale(const char *locale)
{
    if (!locale || !*locale)
        return 0;
    std::string_view text(locale);
    text = text.substr(0, text.find_first_of(".@:"));
    if (text == "C" || text == "POSIX")
        return 0x0409;
    // ll or lll, then optionally _CC (a hyphen is accepted as well).
    size_t n = 0;
    while (n < text.size() && is_alpha(text[n]))
        ++n;
    if (n < 2 || n > 3)
        return 0;
    std::string language;
    for (size_t i = 0; i < n; ++i)
        language.push_back(vorn_ascii_lower(text[i]));
    std::string country;
    if (n < text.size()) {
        if (text[n] != '_' && text[n] != '-')
            return 0;
        for (size_t i = n + 1; i < text.size(); ++i) {
            if (!is_alpha(text[i]) && !(text[i] >= '0' && text[i] <= '9'))
                return 0;
            country.push_back(vorn_ascii_upper(text[i]));
        }
        if (country.empty())
            return 0;
    }
    if (!country.empty())
        if (WORD id = lookup_language(language + "_" + country))
            return id;
    if (WORD id = lookup_language(language))
        return id;
    // A language the layer does not know: the platform's last resort.
    return 0x0409;
}

WORD GetUserDefaultUILanguage()
{
    return vorn_language_from_locale(user_language_text());
}

int LoadStringW(HINSTANCE, UINT id, LPWSTR buffer, int size)
{
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!&vorn_string_table_count || !vorn_string_tables || !vorn_string_table_count) {
        if (size > 0)
            buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    WORD language = GetUserDefaultUILanguage();
    const vorn_string_entry *entry = nullptr;
    bool any_table = false;
    for (WORD lang : table_order(language)) {
        if (const vorn_string_table *table = lang ? find_table(lang) : nullptr) {
            any_table = true;
            if ((entry = find_entry(table, id)))
                break;
        }
    }
    if (!entry) {
        if (size > 0)
            buffer[0] = 0;
        SetLastError(any_table ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND);
        TRACE("no string %u for language 0x%04x\n", id, language);
        return 0;
    }
    TRACE("string %u for language 0x%04x: %u code units\n", id, language, entry->length);
    if (size == 0) {
        // The platform's read-only form: a pointer to the text itself.
        *reinterpret_cast<const WCHAR **>(buffer) = text_of(entry);
        return static_cast<int>(entry->length);
    }
    if (size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int n = static_cast<int>(entry->length) < size - 1 ? static_cast<int>(entry->length) : size - 1;
    std::memcpy(buffer, text_of(entry), static_cast<size_t>(n) * sizeof(WCHAR));
    buffer[n] = 0;
    return n;
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     va_list *args)
{
    const bool allocate = flags & FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (allocate && buffer)
        *reinterpret_cast<WCHAR **>(buffer) = nullptr;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    const WCHAR *text = nullptr;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        text = static_cast<const WCHAR *>(source);
        if (!text) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    } else if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        // Looked up only now, when a message is formatted: nothing of this
        // costs a program that never shows one.
        if (!(text = system_message(message_id, language_id)))
            return 0;
    } else if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        // Modules carry no message tables here.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    std::u16string out;
    if (!expand(text, flags, args, out))
        return 0;

    if (allocate) {
        size_t units = std::max<size_t>(out.size() + 1, size);
        auto *p = static_cast<WCHAR *>(std::malloc(units * sizeof(WCHAR)));
        if (!p) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(p, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<WCHAR **>(buffer) = p;
    } else {
        if (out.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
    }
    return static_cast<DWORD>(out.size());
}

HLOCAL LocalFree(HLOCAL mem)
{
    std::free(mem);
    return nullptr;
}

int CompareStringW(LCID, DWORD flags, LPCWSTR a, int a_len, LPCWSTR b, int b_len)
{
    if (!a || !b || a_len < -1 || b_len < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view sa(a, a_len == -1 ? wcslen(a) : static_cast<size_t>(a_len));
    std::u16string_view sb(b, b_len == -1 ? wcslen(b) : static_cast<size_t>(b_len));
    const bool ignore_case = flags & NORM_IGNORECASE;
    size_t i = 0, j = 0;
    while (i < sa.size() && j < sb.size()) {
        char32_t ca = next_code_point(sa, i);
        char32_t cb = next_code_point(sb, j);
        if (ignore_case) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb)
            return ca < cb ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (i < sa.size())
        return CSTR_GREATER_THAN;
    if (j < sb.size())
        return CSTR_LESS_THAN;
    return CSTR_EQUAL;
}
