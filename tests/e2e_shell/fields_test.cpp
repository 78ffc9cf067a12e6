// SPDX-License-Identifier: MIT
// Parameters behind a document: the application receives what its Exec line
// makes of the target, field code by field code, exactly as without
// parameters, and the parameters behind; a target that the entry cannot
// take fails the open instead of vanishing.
#include <gtest/gtest.h>

#include "desktop.h"
#include "support.h"

using desktop::Desktop;
using desktop::grelt;

namespace {

using support::PrintTo;

struct FieldCase {
    const char *name;
    const char *codes;  // the Exec line behind the probe
    bool url;           // the target is a URL rather than note.txt
    std::vector<std::string> received; // {target} and {entry} stand for the target and the entry's file
};

class FieldCodes : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldCodes, TheParametersComeBehindWhatTheExecLineMakes)
{
    const FieldCase &c = GetParam();
    Desktop d;
    const std::string entry = d.probe_entry("org.example.Fields", c.codes);
    const std::string note = d.root().write("work/note.txt", "some text\n");
    const std::string target = c.url ? "https://example.invalid/x?a=1" : note;
    const std::vector<std::string> params = {"p1", "two words", "100%", "$HOME", "%k"};

    for (bool with_params : {false, true}) {
        SCOPED_TRACE(with_params ? "with parameters" : "without parameters");
        std::vector<std::string> args = {"/wait", "/progIDOpen", "org.example.Fields", target};
        std::vector<std::string> expected = {desktop::probe};
        for (const auto &r : c.received)
            expected.push_back(r == "{target}" ? target : r == "{entry}" ? entry : r);
        if (with_params) {
            args.insert(args.end(), params.begin(), params.end());
            expected.insert(expected.end(), params.begin(), params.end());
        }
        d.clear_report();
        run::Options o = d.options();
        o.set_env("VORNDEBUG", "warn+shell").set_env("PATHEXT", "");
        run::Result r = run::run(grelt, args, o);
        auto report = d.report();
        if (c.received.empty()) {
            EXPECT_TRUE(r.exited(1)) << r.out << r.err;
            EXPECT_NE(r.out.find("No application is associated"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("takes only files"), std::string::npos) << r.err;
            EXPECT_FALSE(report) << "the application ran without its target";
            continue;
        }
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        ASSERT_TRUE(report);
        EXPECT_EQ(report->args, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exec, FieldCodes,
    testing::Values(FieldCase{"f", "a %f z", false, {"a", "{target}", "z"}},
                    FieldCase{"F", "a %F z", false, {"a", "{target}", "z"}},
                    FieldCase{"u", "a %u z", false, {"a", "{target}", "z"}},
                    FieldCase{"U", "a %U z", false, {"a", "{target}", "z"}},
                    FieldCase{"k", "a %k z", false, {"a", "{entry}", "z", "{target}"}},
                    FieldCase{"none", "a z", false, {"a", "z", "{target}"}},
                    FieldCase{"percent", "a%%b %f", false, {"a%b", "{target}"}},
                    FieldCase{"url_u", "a %u z", true, {"a", "{target}", "z"}},
                    FieldCase{"url_U", "%U", true, {"{target}"}},
                    FieldCase{"url_f", "a %f z", true, {}},
                    FieldCase{"url_F", "%F", true, {}},
                    FieldCase{"url_none", "a", true, {}}),
    support::case_name);

} // namespace
