// SPDX-License-Identifier: MIT
// The shell trace names the rule that chose the application, and the file
// that holds it: the one line a user needs when a document opens in the
// wrong program.
#include <gtest/gtest.h>

#include <regex>

#include "desktop.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;

namespace {

using support::PrintTo;

struct RuleCase {
    const char *name;
    const char *file;    // the list under the test's root, or empty for none
    const char *group;   // its group naming org.example.Chosen for text/plain
    const char *desktop; // XDG_CURRENT_DESKTOP, or empty for none
    const char *rule;    // what the trace line says
    const char *named;   // the file it names, under the test's root
    // The user's general list when another list decides: what that list
    // must beat, or lose to only by rank.
    const char *decoy;
};

class ChoiceRule : public testing::TestWithParam<RuleCase> {};

// Besides the chosen application, another one declares the type (in the
// index that installing a desktop entry updates), and the user's general
// list may name it too.
TEST_P(ChoiceRule, OneTraceLineNamesTheRuleAndItsFile)
{
    const RuleCase &c = GetParam();
    Desktop d;
    d.probe_entry("org.example.Chosen", "chosen %f", *c.file ? "" : "MimeType=text/plain;\n");
    d.probe_entry("org.example.Other", "other %f", "MimeType=text/plain;\n");
    d.root().write("data/applications/mimeinfo.cache",
                   std::string("[MIME Cache]\ntext/plain=") + (*c.file ? "" : "org.example.Chosen.desktop;") +
                       "org.example.Other.desktop;\n");
    d.root().mkdir("system/applications");
    if (*c.decoy)
        d.root().write("config/mimeapps.list", c.decoy);
    if (*c.file)
        d.root().write(c.file, std::string("[") + c.group + "]\ntext/plain=org.example.Chosen.desktop;\n");
    d.root().write("work/note.txt", "some text\n");
    run::Options o = d.options();
    o.set_env("VORNDEBUG", "trace+shell");
    if (*c.desktop)
        o.set_env("XDG_CURRENT_DESKTOP", c.desktop);
    else
        o.unset_env("XDG_CURRENT_DESKTOP");
    run::Result r = run::run(grelt, {"/wait", "note.txt"}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    auto report = d.report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->args.at(1), "chosen") << "GIO chose another application";

    const std::string line = std::string(":trace:shell:explain_choice chose \"org.example.Chosen.desktop\" for "
                                         "\"text/plain\": ") +
                             c.rule + (!strcmp(c.rule, "the first installed application that declares it") ? ", \"" : " in \"") +
                             (d.root() / c.named) + "\"\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    const std::regex chose(":trace:shell:[a-z_]+ chose ");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), chose), std::sregex_iterator()), 1)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ChoiceRule,
    testing::Values(RuleCase{"user_default", "config/mimeapps.list", "Default Applications", "", "the user's default",
                             "config/mimeapps.list", ""},
                    RuleCase{"added_association", "config/mimeapps.list", "Added Associations", "",
                             "an added association", "config/mimeapps.list", ""},
                    RuleCase{"desktop_specific", "config/test-mimeapps.list", "Default Applications", "Other:TEST",
                             "the default of the desktop-specific list", "config/test-mimeapps.list",
                             "[Default Applications]\ntext/plain=org.example.Other.desktop;\n"},
                    RuleCase{"system_list", "system/mimeapps.list", "Default Applications", "", "the system's default",
                             "system/mimeapps.list", "[Added Associations]\ntext/plain=org.example.Other.desktop;\n"},
                    RuleCase{"system_data_list", "system/applications/mimeapps.list", "Default Applications", "",
                             "the system's default", "system/applications/mimeapps.list",
                             "[Added Associations]\ntext/plain=org.example.Other.desktop;\n"},
                    RuleCase{"first_installed", "", "", "", "the first installed application that declares it",
                             "data/applications/org.example.Chosen.desktop", ""}),
    support::case_name);

} // namespace

namespace {

// Names, prog IDs and GLib's own messages (which quote with non-ASCII
// marks) reach the shell channel escaped: nothing from outside can drive the
// terminal that shows the trace.
TEST(ShellTrace, EveryLineIsPrintableAscii)
{
    Desktop d;
    d.probe_entry("org.example.Text");
    d.defaults({{"text/plain", "org.example.Text"}});
    // Control characters in the prog IDs; in the file's name, bytes that
    // are not ASCII (some not UTF-8) and a DEL.
    const std::string odd = "odd\x1b]0;title\x07 \xff\n\t";
    const std::string name = "odd \xff\xfe \xc3\xa9\x7f";
    d.root().mkdir("work/" + name);
    const std::string note = name + "/note" + name + ".txt";
    d.root().write("work/" + note, "some text\n");
    run::Options o = d.options();
    o.set_env("VORNDEBUG", "+shell").set_env("G_MESSAGES_DEBUG", "all").set_env("PATHEXT", "");
    struct Run {
        std::vector<std::string> args;
        const char *reached; // a trace line of the service that the run must write
    };
    for (const Run &run : {Run{{"/wait", note}, ":trace:shell:content_type_of_file "},
                           Run{{"/wait", "/progIDOpen", "text/x-" + odd, note}, ":trace:shell:default_application_for_type "},
                           Run{{"/wait", "/progIDOpen", "org.example." + odd, note}, ":trace:shell:explain_missing_entry "}}) {
        d.clear_report();
        run::Result r = run::run(grelt, run.args, o);
        EXPECT_NE(r.err.find(run.reached), std::string::npos) << r.err;
        if (run.args.size() == 2) {
            EXPECT_TRUE(r.exited(0)) << r.out << r.err;
            EXPECT_TRUE(d.report());
        }
        for (char ch : r.err) {
            const auto b = static_cast<unsigned char>(ch);
            if (b != '\n' && (b < 0x20 || b >= 0x7f)) {
                ADD_FAILURE() << "raw byte " << int(b) << " in\n" << r.err;
                break;
            }
        }
    }
}

} // namespace
