// SPDX-License-Identifier: MIT
// mkstrings: compiles the readable string-table data files of a program, and
// the translations of the layer's system texts, into a C++ source file that
// defines the tables of vorn/resource.h.
//
//   mkstrings OUTPUT.cpp FILE... [--messages MESSAGE-FILE...]
//   mkstrings --texts OUTPUT.h FILE...
//
// The second form writes the texts of the given tables as a header instead,
// one literal per text, named text_<language>_<id> (text_0409_101), so that
// tests compare what a program shows with its own tables rather than a copy.
//
// Each file is one language, named <4 hex digits of the language id>-<tag>.txt.
// Format (UTF-8):
//   # comment                 (blank lines are ignored too)
//   language 0x0407
//   101 "first piece\n"
//       "more text"           (indented continuation pieces are joined)
//   103 = 0x0409              (the same text as id 103 of table 0x0409)
// Escapes inside a piece: \n, \" and \\ only.  Every file must hold exactly
// the ids 101, 103 and 104.  Any fault fails the build with the file and line.
//
// A messages file has the same syntax; its ids are error codes in decimal and
// it takes no references.  The US-English one (language 0x0409) is the
// reference: every other file may hold only its codes, a text holds the
// insert %1 exactly when the English text does, and no text holds a line
// feed (the program writes the line end itself).
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "programs/grelt/string_ids.h"

namespace {

constexpr unsigned max_length = 2047;  // code units, without the terminator
const std::set<unsigned> required_ids(std::begin(grelt::string_ids), std::end(grelt::string_ids));

struct entry {
    unsigned id = 0;
    int line = 0;
    std::u16string text;
    std::optional<unsigned> reference;  // "= 0xNNNN"
};

enum class kind { strings, messages };

struct table {
    kind what = kind::strings;
    std::string file;
    unsigned language = 0;
    std::map<unsigned, entry> entries;
};

int failures = 0;

void fail(const std::string &file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(const std::string &file, int line, const char *fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    if (line > 0)
        std::fprintf(stderr, "mkstrings: %s:%d: ", file.c_str(), line);
    else
        std::fprintf(stderr, "mkstrings: %s: ", file.c_str());
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    ++failures;
}

bool read_file(const std::string &name, std::string &data)
{
    std::FILE *f = std::fopen(name.c_str(), "rb");
    if (!f) {
        fail(name, 0, "cannot open: %s", std::strerror(errno));
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        fail(name, 0, "read error");
    return ok;
}

// Strict UTF-8 to UTF-16: overlong forms, surrogates and values above
// U+10FFFF are faults in a data file.
bool utf16_from_utf8(const std::string &in, std::u16string &out)
{
    size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        unsigned cp, need;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            need = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            need = 3;
        } else {
            return false;
        }
        for (unsigned k = 1; k <= need; ++k) {
            if (i + k >= in.size())
                return false;
            auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += need + 1;
    }
    return true;
}

bool parse_hex16(const std::string &s, unsigned &value)
{
    if (s.size() < 3 || s.size() > 6 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return false;
    char *end = nullptr;
    unsigned long v = std::strtoul(s.c_str() + 2, &end, 16);
    if (*end != '\0' || v > 0xFFFF)
        return false;
    value = static_cast<unsigned>(v);
    return true;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Parses one quoted piece at the start of `s`; the rest of the line must be
// empty.  Appends the unescaped UTF-8 text to `text`.
bool parse_piece(const std::string &file, int line, const std::string &s, std::string &text)
{
    if (s.empty() || s[0] != '"') {
        fail(file, line, "expected a quoted piece of text");
        return false;
    }
    size_t i = 1;
    for (;;) {
        if (i >= s.size()) {
            fail(file, line, "unterminated piece of text (missing closing quote)");
            return false;
        }
        char c = s[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= s.size()) {
                fail(file, line, "backslash at the end of the line");
                return false;
            }
            char e = s[i + 1];
            if (e == 'n')
                text.push_back('\n');
            else if (e == '"' || e == '\\')
                text.push_back(e);
            else {
                fail(file, line, "unknown escape \\%c (only \\n, \\\" and \\\\ are allowed)", e);
                return false;
            }
            i += 2;
            continue;
        }
        auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7F) {
            fail(file, line, "control character 0x%02X inside a piece (write \\n for a line feed; no tabs)", uc);
            return false;
        }
        text.push_back(c);
        ++i;
    }
    if (!trim(s.substr(i + 1)).empty()) {
        fail(file, line, "unexpected text after the closing quote");
        return false;
    }
    return true;
}

bool parse_file(const std::string &name, kind what, table &t)
{
    t.what = what;
    t.file = name;
    std::string data;
    if (!read_file(name, data))
        return false;
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        data.erase(0, 3);
    int start_failures = failures;

    bool have_language = false;
    entry *current = nullptr;  // entry that takes continuation pieces
    std::string current_text;
    int lineno = 0;

    auto finish = [&]() {
        if (current && !current->reference) {
            if (!utf16_from_utf8(current_text, current->text))
                fail(name, current->line, "text of id %u is not valid UTF-8", current->id);
        }
        current = nullptr;
        current_text.clear();
    };

    size_t pos = 0;
    while (pos <= data.size()) {
        size_t nl = data.find('\n', pos);
        std::string raw = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? data.size() + 1 : nl + 1;
        ++lineno;
        if (!raw.empty() && raw.back() == '\r') {
            fail(name, lineno, "carriage return at the end of the line (save the file with LF line ends)");
            raw.pop_back();
        }
        std::string s = trim(raw);
        if (s.empty() || s[0] == '#')
            continue;
        bool indented = raw[0] == ' ' || raw[0] == '\t';

        if (s[0] == '"') {
            if (!indented || !current || current->reference) {
                fail(name, lineno, "a continuation piece must be indented and follow a text entry");
                continue;
            }
            parse_piece(name, lineno, s, current_text);
            continue;
        }
        finish();

        if (s.compare(0, 8, "language") == 0 && (s.size() == 8 || s[8] == ' ' || s[8] == '\t')) {
            unsigned lang;
            if (have_language)
                fail(name, lineno, "second language line");
            else if (!parse_hex16(trim(s.substr(8)), lang))
                fail(name, lineno, "language id must read 0xNNNN");
            else {
                t.language = lang;
                have_language = true;
            }
            continue;
        }

        size_t digits = s.find_first_not_of("0123456789");
        if (digits == 0 || digits == std::string::npos) {
            fail(name, lineno, "expected \"language 0xNNNN\", an entry <id> \"text\" or <id> = 0xNNNN");
            continue;
        }
        unsigned id = static_cast<unsigned>(std::strtoul(s.substr(0, digits).c_str(), nullptr, 10));
        std::string rest = trim(s.substr(digits));
        if (rest.empty() || (rest[0] != '"' && rest[0] != '=') || digits == s.size() ||
            (s[digits] != ' ' && s[digits] != '\t')) {
            fail(name, lineno, "entry %u: expected \"text\" or = 0xNNNN after the id", id);
            continue;
        }
        if (!have_language)
            fail(name, lineno, "entry before the language line");
        if (t.entries.count(id)) {
            fail(name, lineno, "id %u given twice (first on line %d)", id, t.entries[id].line);
            continue;
        }
        entry &e = t.entries[id];
        e.id = id;
        e.line = lineno;
        if (rest[0] == '=' && what == kind::messages) {
            fail(name, lineno, "code %u: a messages file takes no references; a code it lacks is shown in English",
                 id);
            current = nullptr;
            continue;
        }
        if (rest[0] == '=') {
            unsigned ref;
            if (!parse_hex16(trim(rest.substr(1)), ref))
                fail(name, lineno, "entry %u: a reference must read = 0xNNNN", id);
            else
                e.reference = ref;
            current = &e;
        } else {
            current = &e;
            parse_piece(name, lineno, rest, current_text);
        }
    }
    finish();

    if (!have_language)
        fail(name, 0, "no language line");

    // The file name carries the language id: <4 hex digits>-<tag>.txt.
    std::string base = name.substr(name.find_last_of('/') + 1);
    unsigned from_name;
    if (base.size() < 10 || base[4] != '-' || base.compare(base.size() - 4, 4, ".txt") != 0 ||
        !parse_hex16("0x" + base.substr(0, 4), from_name) ||
        base.substr(0, 4).find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        fail(name, 0, "file name must read <4 hex digits of the language id>-<tag>.txt");
    else if (have_language && from_name != t.language)
        fail(name, 0, "file name says language 0x%04X but the file says 0x%04X", from_name, t.language);

    if (what == kind::strings) {
        for (unsigned id : required_ids)
            if (!t.entries.count(id))
                fail(name, 0, "id %u is missing", id);
        for (auto &[id, e] : t.entries)
            if (!required_ids.count(id))
                fail(name, e.line, "id %u is not one of the ids 101, 103 and 104", id);
    }
    return failures == start_failures;
}

// Resolves "= 0xNNNN" references, following chains and refusing cycles.
void resolve(std::vector<table> &tables)
{
    std::map<unsigned, table *> by_language;
    for (auto &t : tables)
        by_language[t.language] = &t;
    for (auto &t : tables) {
        for (auto &[id, e] : t.entries) {
            if (!e.reference)
                continue;
            const entry *target = &e;
            std::set<unsigned> seen = {t.language};
            while (target && target->reference) {
                unsigned lang = *target->reference;
                auto it = by_language.find(lang);
                if (it == by_language.end()) {
                    fail(t.file, e.line, "id %u refers to table 0x%04X, which does not exist", id, lang);
                    target = nullptr;
                    break;
                }
                if (!seen.insert(lang).second) {
                    fail(t.file, e.line, "id %u: the references form a cycle", id);
                    target = nullptr;
                    break;
                }
                auto et = it->second->entries.find(id);
                if (et == it->second->entries.end()) {
                    fail(t.file, e.line, "id %u refers to table 0x%04X, which has no id %u", id, lang, id);
                    target = nullptr;
                    break;
                }
                target = &et->second;
            }
            if (target)
                e.text = target->text;
        }
    }
}

// Whether `text` holds the insert %1.  False with `bad` set when a percent
// sign starts anything else: the text goes through the message formatting,
// which would read a %2 or a %1 followed by a digit as an insert the program
// never passes.
bool uses_insert(const std::u16string &text, bool &bad)
{
    bool found = false;
    bad = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        if (i + 1 < text.size() && text[i + 1] == u'1' && (i + 2 >= text.size() || text[i + 2] < u'0' || text[i + 2] > u'9')) {
            found = true;
            ++i;
        } else {
            bad = true;
        }
    }
    return found;
}

// The checks of the messages files: each on its own, then each translation
// against the English reference.
void check_messages(const std::vector<table> &messages)
{
    const table *english = nullptr;
    for (const auto &t : messages)
        if (t.language == 0x0409)
            english = &t;
    for (const auto &t : messages) {
        for (const auto &[id, e] : t.entries) {
            if (e.text.find(u'\n') != std::u16string::npos)
                fail(t.file, e.line, "text of code %u holds a line feed; a system text is one line, and the program "
                                     "ends it itself", id);
            bool bad;
            bool insert = uses_insert(e.text, bad);
            if (bad)
                fail(t.file, e.line, "text of code %u: a percent sign may only start the insert %%1", id);
            if (!english || &t == english)
                continue;
            auto ref = english->entries.find(id);
            if (ref == english->entries.end()) {
                fail(t.file, e.line, "code %u is not a code of the English file %s", id, english->file.c_str());
                continue;
            }
            bool ref_bad;
            bool ref_insert = uses_insert(ref->second.text, ref_bad);
            if (insert && !ref_insert)
                fail(t.file, e.line, "text of code %u holds %%1, which the English text does not", id);
            else if (!insert && ref_insert)
                fail(t.file, e.line, "text of code %u lacks %%1, which the English text holds", id);
        }
    }
    if (!messages.empty() && !english)
        fail(messages.front().file, 0, "no English messages file (language 0x0409) among the messages files");
}

// The text as C++ u"" literals, one literal per line of the text, so that
// the generated file stays readable.
std::string literal(const std::u16string &text)
{
    std::string out = "u\"";
    char buf[16];
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c == '\n') {
            out += "\\n\"";
            if (i + 1 == text.size())
                return out;
            out += "\n        u\"";
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            unsigned cp = 0x10000 + ((c - 0xD800u) << 10) + (text[i + 1] - 0xDC00u);
            std::snprintf(buf, sizeof buf, "\\U%08X", cp);
            out += buf;
            ++i;
        } else if (c < 0xA0) {
            // A universal character name may not name a control character;
            // an octal escape of three digits cannot swallow what follows.
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += "\"";
    return out;
}

// The file name of a table without its directory, for the comments.
std::string base_name(const table &t)
{
    return t.file.substr(t.file.find_last_of('/') + 1);
}

// The generated definitions: one pool of texts, one array of entries that
// index into it and two arrays of tables that index into the entries, so
// that nothing in them is an address the loader would have to relocate.
class generator {
public:
    // Adds the entries of `tables` and returns their table array's
    // definition; a text already in the pool is not added again.
    std::string group(const std::vector<table> &tables, const char *symbol, const char *count)
    {
        char buf[160];
        std::string defs;
        std::snprintf(buf, sizeof buf, "extern const vorn_string_table %s[] = {\n", symbol);
        defs += buf;
        for (const auto &t : tables) {
            std::snprintf(buf, sizeof buf, "    {0x%04x, %zu, %zu},\n", t.language, entry_count_, t.entries.size());
            defs += buf;
            std::snprintf(buf, sizeof buf, "    // %s\n", base_name(t).c_str());
            entries_ += buf;
            for (const auto &[id, e] : t.entries) {
                std::snprintf(buf, sizeof buf, "    {%u, %zu, %zu},\n", id, offset(t, id, e.text), e.text.size());
                entries_ += buf;
                ++entry_count_;
            }
        }
        defs += "};\n";
        std::snprintf(buf, sizeof buf, "extern const UINT %s = %zu;\n\n", count, tables.size());
        return defs + buf;
    }

    std::string pool_and_entries() const
    {
        // pool_ ends with the line feed after the last text.
        return "extern const WCHAR vorn_string_pool[] =\n" + pool_.substr(0, pool_.size() - 1) + ";\n\n" +
               "extern const vorn_string_entry vorn_string_entries[] = {\n" + entries_ + "};\n\n";
    }

private:
    size_t offset(const table &t, unsigned id, const std::u16string &text)
    {
        auto [it, added] = offsets_.try_emplace(text, pool_size_);
        if (added) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "    // %zu: %s, id %u\n        ", pool_size_, base_name(t).c_str(), id);
            pool_ += buf;
            std::string lit = literal(text);
            lit.insert(lit.size() - 1, "\\0");  // the terminator, inside the last piece
            pool_ += lit + "\n";
            pool_size_ += text.size() + 1;
        }
        return it->second;
    }

    std::map<std::u16string, size_t> offsets_;
    std::string pool_, entries_;
    size_t pool_size_ = 0, entry_count_ = 0;
};

bool write_file(const std::string &name, const std::string &out);

bool write_output(const std::string &name, const std::vector<table> &tables, const std::vector<table> &messages)
{
    generator gen;
    std::string defs = gen.group(tables, "vorn_string_tables", "vorn_string_table_count");
    if (!messages.empty())
        defs += gen.group(messages, "vorn_message_tables", "vorn_message_table_count");
    std::string out;
    out += "// Generated by mkstrings from the string-table data files.  Do not edit.\n";
    out += "#include \"vorn/resource.h\"\n\n";
    out += gen.pool_and_entries() + defs;
    return write_file(name, out);
}

// Writes `out` to `name` whole or not at all.
bool write_file(const std::string &name, const std::string &out)
{
    std::string tmp = name + ".tmp";
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        fail(tmp, 0, "cannot create: %s", std::strerror(errno));
        return false;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
        fail(name, 0, "cannot write: %s", std::strerror(errno));
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool write_texts(const std::string &name, const std::vector<table> &tables)
{
    std::string out;
    out += "// Generated by mkstrings from the string-table data files.  Do not edit.\n";
    out += "#pragma once\n\nnamespace texts {\n";
    char buf[64];
    for (const auto &t : tables)
        for (const auto &[id, e] : t.entries) {
            std::snprintf(buf, sizeof buf, "inline constexpr char16_t text_%04x_%u[] =\n        ", t.language, id);
            out += buf;
            out += literal(e.text);
            out += ";\n";
        }
    out += "}  // namespace texts\n";
    return write_file(name, out);
}

void sort_and_check_languages(std::vector<table> &tables)
{
    std::sort(tables.begin(), tables.end(), [](const table &a, const table &b) { return a.language < b.language; });
    for (size_t i = 1; i < tables.size(); ++i)
        if (tables[i].language == tables[i - 1].language)
            fail(tables[i].file, 0, "language 0x%04X is also the language of %s", tables[i].language,
                 tables[i - 1].file.c_str());
}

void check_lengths(const std::vector<table> &tables)
{
    for (const auto &t : tables)
        for (const auto &[id, e] : t.entries)
            if (e.text.size() > max_length)
                fail(t.file, e.line, "id %u is %zu code units long; at most %u fit", id, e.text.size(), max_length);
}

}  // namespace

int main(int argc, char **argv)
{
    const bool texts = argc > 1 && !std::strcmp(argv[1], "--texts");
    if (argc < (texts ? 4 : 3)) {
        std::fprintf(stderr, "usage: mkstrings OUTPUT.cpp FILE... [--messages MESSAGE-FILE...]\n"
                             "       mkstrings --texts OUTPUT.h FILE...\n");
        return 2;
    }
    const char *output = argv[texts ? 2 : 1];
    std::vector<table> tables, messages;
    kind what = kind::strings;
    for (int i = texts ? 3 : 2; i < argc; ++i) {
        if (what == kind::strings && !std::strcmp(argv[i], "--messages")) {
            what = kind::messages;
            continue;
        }
        table t;
        if (parse_file(argv[i], what, t))
            (what == kind::strings ? tables : messages).push_back(std::move(t));
    }
    sort_and_check_languages(tables);
    sort_and_check_languages(messages);
    if (failures == 0)
        resolve(tables);
    check_lengths(tables);
    check_lengths(messages);
    check_messages(messages);
    if (failures == 0 && texts)
        write_texts(output, tables);
    else if (failures == 0)
        write_output(output, tables, messages);
    if (failures) {
        std::fprintf(stderr, "mkstrings: %d fault%s in the string tables; nothing written\n", failures,
                     failures == 1 ? "" : "s");
        std::remove(output);
        return 1;
    }
    return 0;
}
