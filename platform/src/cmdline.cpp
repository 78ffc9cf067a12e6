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
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace {

bool is_blank(WCHAR c)
{
    return c == u' ' || c == u'\t';
}

void split_arguments(const WCHAR *p, std::vector<std::u16string> &args)
{
    for (;;) {
        while (*p == u' ' || *p == u'\t')
            ++p;
        if (!*p)
            break;
        std::u16string arg;
        bool quoted = false;
        while (*p) {
            if (!quoted && (*p == u' ' || *p == u'\t'))
                break;
            if (*p == u'\\') {
                size_t n = 0;
                while (p[n] == u'\\')
                    ++n;
                if (p[n] == u'"') {
                    arg.append(n / 2, u'\\');
                    p += n;
                    if (n % 2) {
                        arg.push_back(u'"');
                        ++p;
                    }
                } else {
                    arg.append(n, u'\\');
                    p += n;
                }
            } else if (*p == u'"') {
                if (quoted && p[1] == u'"') {
                    arg.push_back(u'"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                arg.push_back(*p++);
            }
        }
        args.push_back(std::move(arg));
    }
}

}  // namespace

std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    if (command_line)
        split_arguments(command_line, args);
    return args;
}

std::vector<std::u16string> vorn_split_process_command_line(const WCHAR *application, const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    if (!command_line)
        return args;
    const WCHAR *p = command_line;
    while (is_blank(*p))
        ++p;
    if (!*p)
        return args;
    std::u16string program;
    const std::u16string_view app = application ? std::u16string_view(application) : std::u16string_view();
    const std::u16string_view line(p);
    if (!app.empty() && line.size() >= app.size() + 2 && line[0] == u'"' && line.substr(1, app.size()) == app &&
        line[app.size() + 1] == u'"') {
        // The application name in double quotes: exactly that, whatever it
        // holds.
        program.assign(app);
        p += app.size() + 2;
    } else {
        // Up to the next blank outside double quotes; backslashes are
        // literal and the quotes only group.
        bool quoted = false;
        for (; *p && (quoted || !is_blank(*p)); ++p) {
            if (*p == u'"')
                quoted = !quoted;
            else
                program.push_back(*p);
        }
    }
    args.push_back(std::move(program));
    split_arguments(p, args);
    return args;
}
