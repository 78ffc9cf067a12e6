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
// Every element, the program at the head of a CreateProcessW command line
// included, is split by these same rules, so the shell service can split a
// parameter string alone.  The interface's run-time reads the program name
// with backslashes always literal; the two readings differ only for a quoted
// name that holds a double quote or ends in a backslash, which no DOS file
// name of an executable does.
#include <string>
#include <vector>

#include "vorn/internal.h"

std::vector<std::u16string> vorn_split_command_line(const WCHAR *command_line)
{
    std::vector<std::u16string> args;
    if (!command_line)
        return args;
    const WCHAR *p = command_line;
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
    return args;
}
