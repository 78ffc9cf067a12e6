// SPDX-License-Identifier: MIT
// What a user installs: the tree that `cmake --install` makes, the Debian
// package, the manual page and the bash completion.  The installed command is
// run from a directory of its own with an environment that holds nothing but
// PATH, so it can lean neither on the build tree nor on the developer's
// settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "support.h"

namespace {

const std::string kShellLibrary = "libvorn-shell.so";

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A tool from the system, or "" when it is not installed.
std::string find_tool(const std::string &name)
{
    std::string dirs = "/usr/bin:/bin:/usr/sbin:/sbin";
    if (const char *path = getenv("PATH"))
        dirs += std::string(":") + path;
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The options the usage text lists, as it spells them: the first word of
// each option line of the US-English usage entry.
std::set<std::string> usage_options()
{
    std::set<std::string> options;
    bool in_usage = false;
    for (const std::string &line : lines(run::read_file(GRELT_SOURCE_DIR "/programs/grelt/lang/0409-en-US.txt"))) {
        if (line.rfind("101 ", 0) == 0)
            in_usage = true;
        else if (in_usage && !line.empty() && line[0] != ' ')
            break;
        if (!in_usage)
            continue;
        size_t quote = line.find('"');
        if (quote != std::string::npos && line.compare(quote + 1, 1, "/") == 0)
            options.insert(line.substr(quote + 1, line.find(' ', quote) - quote - 1));
    }
    return options;
}

// The environment of a user who has set nothing, plus the sanitizers'
// settings, which a sanitized build needs to run at all.
std::vector<std::string> clean_environment(std::vector<std::string> extra = {})
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env.push_back(std::string(name) + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs an installed grelt from a directory that is neither the build tree nor
// the installation.
run::Result run_installed(const std::string &grelt, const std::vector<std::string> &args,
                          const std::string &cwd, std::vector<std::string> extra_env = {})
{
    run::Options o;
    o.env = clean_environment(std::move(extra_env));
    o.cwd = cwd;
    return run::run(grelt, args, o);
}

// Programs started by name, waited for, their exit status passed on: the
// creation road with the search along PATH.
void expect_programs_run(const std::string &grelt)
{
    run::TempDir elsewhere;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"/wait", "true"}, 0},
        {{"/wait", "false"}, 1},
        // A status that grelt never makes itself, so it must have come from
        // the program.
        {{"/wait", "sh", "-c", "exit 7"}, 7},
    };
    for (const Case &c : cases) {
        run::Result r = run_installed(grelt, c.args, elsewhere.path());
        EXPECT_TRUE(r.exited(c.status)) << c.args.back() << ": status " << r.exit_code << " signal " << r.signal
                                        << "\nstdout: " << r.out << "\nstderr: " << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, "") << c.args.back();
    }
}

// A document opens in the application that a desktop association names.  The
// MIME database, the desktop entry and the default choice live in a private
// XDG tree, so the outcome depends on nothing installed on the machine; the
// application is a script that records the file it was given.
void expect_document_opens(const std::string &grelt)
{
    run::TempDir home;
    home.mkdir("share");
    home.mkdir("share/mime");
    home.mkdir("share/applications");
    home.mkdir("config");
    home.mkdir("work");
    // Without a mime.cache the MIME code reads the plain glob list.
    home.write("share/mime/globs2", "50:application/x-grelt-test:*.grelttest\n");
    const std::string marker = home / "opened";
    const std::string viewer = home.write("viewer", "#!/bin/sh\nprintf '%s' \"$1\" > " + marker + ".part && mv " +
                                                        marker + ".part " + marker + "\n",
                                          0755);
    home.write("share/applications/grelt-test-viewer.desktop",
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=grelt test viewer\n"
               "Exec=" + viewer + " %f\n"
               "MimeType=application/x-grelt-test;\n"
               "NoDisplay=true\n");
    home.write("config/mimeapps.list",
               "[Default Applications]\n"
               "application/x-grelt-test=grelt-test-viewer.desktop\n");
    const std::string document = home.write("work/report.grelttest", "quarterly figures\n");

    run::Result r = run_installed(grelt, {"report.grelttest"}, home / "work",
                                  {"HOME=" + home.path(), "XDG_DATA_HOME=" + (home / "share"),
                                   "XDG_DATA_DIRS=" + (home / "share"), "XDG_CONFIG_HOME=" + (home / "config"),
                                   "XDG_CONFIG_DIRS=" + (home / "config")});
    ASSERT_TRUE(r.exited(0)) << "status " << r.exit_code << "\nstdout: " << r.out << "\nstderr: " << r.err;
    // Without /wait grelt ends as soon as the application is launched.
    ASSERT_TRUE(support::eventually([&] { return exists(marker); }, std::chrono::seconds(10),
                                    "the associated application to write its marker file"))
        << "stderr: " << r.err;
    EXPECT_EQ(run::read_file(marker), document);
}

std::string built_shell_library() { return GRELT_SHELL_DIR "/" + kShellLibrary; }

// Every file and directory under `root`, relative to it, with a trailing
// slash for directories.
std::set<std::string> tree(const std::string &root)
{
    namespace fs = std::filesystem;
    std::set<std::string> entries;
    if (!fs::exists(root))
        return entries;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        entries.insert(fs::relative(e.path(), root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    return entries;
}

run::Result install_into(const std::string &prefix)
{
    return run::run(GRELT_CMAKE_COMMAND, {"--install", GRELT_BINARY_DIR, "--prefix", prefix});
}

run::Result uninstall_from(const std::string &prefix)
{
    return run::run(GRELT_CMAKE_COMMAND, {"-P", GRELT_BINARY_DIR "/grelt-uninstall.cmake", prefix});
}

// The lines of a gzip-compressed file.
std::vector<std::string> gunzipped_lines(const std::string &path)
{
    run::Result r = run::run(find_tool("gzip"), {"-dc", path});
    EXPECT_TRUE(r.exited(0)) << path << ": " << r.err;
    return lines(r.out);
}

// The license text of LICENSE, the paragraphs after its copyright line.
std::string license_terms()
{
    std::string text = run::read_file(GRELT_SOURCE_DIR "/LICENSE");
    size_t at = text.find("Copyright (c) ");
    at = text.find("\n\n", at);
    text.erase(0, at + 2);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------
// The license reaches every source file: each names it in its first lines,
// so a file copied out of the tree still says how it may be used.

TEST(SourceTree, EverySourceFileNamesItsLicense)
{
    namespace fs = std::filesystem;
    const fs::path top = GRELT_SOURCE_DIR;
    const std::set<std::string> skipped = {".git", "build", "corpus"};
    const std::set<std::string> extensions = {".cpp", ".h", ".c", ".cmake", ".sh", ".1"};
    size_t checked = 0;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path &p = it->path();
        if (it->is_directory()) {
            if (skipped.count(p.filename().string()))
                it.disable_recursion_pending();
            continue;
        }
        const std::string name = p.filename().string();
        const std::string text = run::read_file(p.string());
        const bool script = text.rfind("#!", 0) == 0;
        if (!extensions.count(p.extension().string()) && name != "CMakeLists.txt" && !script)
            continue;
        ++checked;
        const std::string head = text.substr(0, text.find('\n', text.find('\n', text.find('\n') + 1) + 1));
        EXPECT_NE(head.find("SPDX-License-Identifier: MIT"), std::string::npos) << p;
    }
    EXPECT_GT(checked, 100u);
}

// ---------------------------------------------------------------------------
// cmake --install into a temporary prefix.

class InstalledTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        run::Result r = install_into(prefix.path());
        ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    }
    // The installation's record in the build tree goes with it.
    void TearDown() override
    {
        run::Result r = uninstall_from(prefix.path());
        EXPECT_TRUE(r.exited(0)) << r.out << r.err;
        EXPECT_EQ(tree(prefix.path()), std::set<std::string>{});
    }
    std::string grelt() const { return prefix / "bin/grelt"; }
    run::TempDir prefix;
};

TEST_F(InstalledTree, HoldsCommandServicePageAndCompletion)
{
    std::vector<std::string> files = {"bin/grelt", "share/man/man1/grelt.1.gz",
                                      "share/bash-completion/completions/grelt", "share/doc/grelt/copyright",
                                      "share/doc/grelt/changelog.gz"};
    if (exists(built_shell_library()))
        files.push_back("lib/grelt/" + kShellLibrary);
    for (const std::string &file : files)
        EXPECT_TRUE(exists(prefix / file)) << file;
    EXPECT_EQ(access(grelt().c_str(), X_OK), 0);
}

TEST_F(InstalledTree, RunsProgramsAndPassesOnTheirStatus) { expect_programs_run(grelt()); }

// The copyright file in Debian's machine-readable format, with the whole
// license of LICENSE as its text.
TEST_F(InstalledTree, CopyrightFileCarriesTheLicense)
{
    std::vector<std::string> copyright = lines(run::read_file(prefix / "share/doc/grelt/copyright"));
    ASSERT_GT(copyright.size(), 6u);
    EXPECT_EQ(copyright[0], "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    std::string terms;
    bool in_license = false;
    std::set<std::string> fields;
    for (const std::string &line : copyright) {
        if (in_license && line.rfind(" ", 0) == 0) {
            terms += (line == " ." ? "" : line.substr(1)) + "\n";
            continue;
        }
        in_license = line == "License: MIT";
        if (!line.empty())
            fields.insert(line);
    }
    EXPECT_TRUE(fields.count("Files: *"));
    EXPECT_TRUE(fields.count("Copyright: 2026 the grelt developers"));
    EXPECT_TRUE(fields.count("License: MIT"));
    EXPECT_EQ(terms, license_terms() + "\n");
}

// The uninstall script removes exactly what one installation put into a
// prefix: the files, and the directories it made, whatever the prefix held
// before and whatever a cpack run wrote into the build tree since.
TEST(Uninstall, LeavesThePrefixAsItWas)
{
    struct Case {
        const char *what;
        std::vector<std::string> dirs, files;  // there before
        int installs;
    };
    const Case cases[] = {
        {"a prefix that does not exist yet", {}, {}, 1},
        {"a prefix whose directories hold other files, and one empty", {"bin", "share", "share/man", "share/man/man1", "lib"},
         {"bin/other", "share/man/other.7"}, 1},
        {"installed twice", {"share", "share/doc"}, {"share/doc/README"}, 2},
    };
    for (const Case &c : cases) {
        run::TempDir base;
        const std::string prefix = base / "prefix";
        if (!c.dirs.empty() || !c.files.empty()) {
            mkdir(prefix.c_str(), 0755);
            for (const std::string &dir : c.dirs)
                mkdir((prefix + "/" + dir).c_str(), 0755);
            for (const std::string &file : c.files)
                base.write("prefix/" + file, "not grelt's\n");
        }
        const std::set<std::string> before = tree(prefix);
        for (int i = 0; i < c.installs; ++i) {
            run::Result r = install_into(prefix);
            ASSERT_TRUE(r.exited(0)) << c.what << "\n" << r.out << r.err;
        }
        EXPECT_TRUE(exists(prefix + "/bin/grelt")) << c.what;
        // A package built in between installs under /usr, from the same tree.
        run::TempDir packages;
        run::Result pack = run::run(GRELT_CPACK_COMMAND, {"-G", "DEB", "--config",
                                                          GRELT_BINARY_DIR "/CPackConfig.cmake", "-B", packages.path()});
        ASSERT_TRUE(pack.exited(0)) << pack.out << pack.err;

        run::Result r = uninstall_from(prefix);
        EXPECT_TRUE(r.exited(0)) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(tree(prefix), before) << c.what;
        EXPECT_EQ(exists(prefix), !c.dirs.empty() || !c.files.empty()) << c.what;
        // The record went with it: a second uninstall has nothing to remove.
        EXPECT_FALSE(uninstall_from(prefix).exited(0)) << c.what;
    }
}

TEST_F(InstalledTree, OpensDocumentThroughDesktopAssociation)
{
    if (!exists(built_shell_library()))
        GTEST_SKIP() << "the shell service (" << kShellLibrary << ") is not built yet";
    expect_document_opens(grelt());
}

// ---------------------------------------------------------------------------
// The Debian package, built from this tree's CPack settings.

class DebianPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        dpkg_deb = find_tool("dpkg-deb");
        if (dpkg_deb.empty())
            GTEST_SKIP() << "dpkg-deb is not installed (Debian package dpkg)";
        run::Result r = run::run(GRELT_CPACK_COMMAND,
                                 {"-G", "DEB", "--config", GRELT_BINARY_DIR "/CPackConfig.cmake", "-B", work.path()});
        ASSERT_TRUE(r.exited(0)) << r.out << r.err;
        for (const std::string &line : lines(r.out)) {
            // CPack: - package: /path/grelt_0.1.0_amd64.deb generated.
            size_t at = line.find("package: ");
            if (at != std::string::npos && line.find(" generated.") != std::string::npos)
                deb = line.substr(at + 9, line.rfind(" generated.") - at - 9);
        }
        ASSERT_TRUE(exists(deb)) << "no package named in\n" << r.out;
    }

    // The value of one field of the package's control file.
    std::string field(const std::string &name)
    {
        run::Result r = run::run(dpkg_deb, {"-f", deb, name});
        EXPECT_TRUE(r.exited(0)) << r.err;
        std::string value = r.out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    std::string dpkg_deb, deb;
    run::TempDir work;
};

TEST_F(DebianPackage, DeclaresItsNameMaintainerAndDependencies)
{
    run::Result info = run::run(dpkg_deb, {"-I", deb});
    ASSERT_TRUE(info.exited(0)) << info.err;
    EXPECT_NE(info.out.find(" Package: grelt\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(" Maintainer: " GRELT_MAINTAINER "\n"), std::string::npos) << info.out;
    EXPECT_EQ(field("Version"), GRELT_PROJECT_VERSION);

    std::set<std::string> depends;
    std::stringstream list(field("Depends"));
    for (std::string entry; std::getline(list, entry, ',');) {
        entry.erase(0, entry.find_first_not_of(' '));
        depends.insert(entry.substr(0, entry.find_first_of(" (")));
    }
    EXPECT_TRUE(depends.count("libc6")) << field("Depends");
    // GIO is needed by the shell service only, and the package has it
    // whenever it carries the service.
    if (exists(built_shell_library())) {
        EXPECT_TRUE(depends.count("libglib2.0-0")) << field("Depends");
    }
    EXPECT_NE(field("Description"), "");
}

TEST_F(DebianPackage, UnpackedCommandRunsAndOpensDocuments)
{
    run::TempDir root;
    run::Result r = run::run(dpkg_deb, {"-x", deb, root.path()});
    ASSERT_TRUE(r.exited(0)) << r.err;
    for (const std::string file : {"usr/bin/grelt", "usr/share/man/man1/grelt.1.gz",
                                   "usr/share/bash-completion/completions/grelt", "usr/share/doc/grelt/copyright",
                                   "usr/share/doc/grelt/changelog.gz"})
        EXPECT_TRUE(exists(root / file)) << file;
    // The change log, in Debian's format, opens with this release.
    std::vector<std::string> changelog = gunzipped_lines(root / "usr/share/doc/grelt/changelog.gz");
    ASSERT_FALSE(changelog.empty());
    EXPECT_EQ(changelog[0], "grelt (" GRELT_PROJECT_VERSION ") unstable; urgency=medium");

    const std::string grelt = root / "usr/bin/grelt";
    expect_programs_run(grelt);
    if (!exists(built_shell_library()))
        GTEST_SKIP() << "the shell service (" << kShellLibrary << ") is not built yet";
    EXPECT_TRUE(exists(root / ("usr/lib/grelt/" + kShellLibrary)));
    expect_document_opens(grelt);
}

// lintian, Debian's package checker, finds neither an error nor a warning.
TEST_F(DebianPackage, PassesLintian)
{
    std::string lintian = find_tool("lintian");
    if (lintian.empty())
        GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
    // lintian leaves a database of its own (mldbm-elf-*) in TMPDIR: in ours.
    run::TempDir scratch;
    run::Options o;
    o.set_env("TMPDIR", scratch.path());
    run::Result r = run::run(lintian, {deb}, o);
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    for (const std::string &line : lines(r.out))
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
}

// ---------------------------------------------------------------------------
// The manual page: its source, and the page built from it, whose heading
// carries the version.

const std::string kManualPage = GRELT_SOURCE_DIR "/packaging/grelt.1";
const std::string kBuiltManualPage = GRELT_BINARY_DIR "/packaging/grelt.1";

TEST(ManualPage, HeadingCarriesTheVersion)
{
    // The heading is the first request; only comments may come before it.
    std::vector<std::string> page = lines(run::read_file(kBuiltManualPage));
    auto heading = std::find_if(page.begin(), page.end(), [](const std::string &l) { return l.rfind(".\\\"", 0) != 0; });
    ASSERT_NE(heading, page.end());
    EXPECT_EQ(heading->rfind(".TH GRELT 1 ", 0), 0u) << *heading;
    EXPECT_NE(heading->find(" \"grelt " GRELT_PROJECT_VERSION "\" "), std::string::npos) << *heading;
}

TEST(ManualPage, IsCleanUnderMandocAndGroff)
{
    std::string mandoc = find_tool("mandoc"), groff = find_tool("groff");
    if (mandoc.empty() || groff.empty())
        GTEST_SKIP() << "mandoc or groff is not installed (Debian packages mandoc, groff-base)";
    run::Result lint = run::run(mandoc, {"-T", "lint", "-W", "all", kBuiltManualPage});
    EXPECT_TRUE(lint.exited(0)) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");

    run::Result roff = run::run(groff, {"-ww", "-z", "-man", kBuiltManualPage});
    EXPECT_TRUE(roff.exited(0)) << roff.err;
    EXPECT_EQ(roff.out + roff.err, "");
}

TEST(ManualPage, DescribesEveryOption)
{
    std::set<std::string> options = usage_options();
    ASSERT_GT(options.size(), 15u) << "the usage text was not found";
    // Accepted, though the usage text does not list them, and the two
    // questions of every Linux command.
    options.insert({"/w", "/separate", "/shared", "--help", "--version"});

    std::set<std::string> described;
    for (const std::string &line : lines(run::read_file(kManualPage))) {
        // An option's own entry: a bold first word after a .TP.
        for (const char *macro : {".B ", ".BI "})
            if (line.rfind(macro, 0) == 0) {
                std::string word = line.substr(strlen(macro));
                word = word.substr(0, word.find_first_of(" \""));
                // A dash is written "\-" in the page.
                for (size_t at; (at = word.find("\\-")) != std::string::npos;)
                    word.erase(at, 1);
                described.insert(word);
            }
    }
    for (const std::string &option : options)
        EXPECT_TRUE(described.count(option)) << option << " has no entry in the manual page";
}

// ---------------------------------------------------------------------------
// Bash completion, driven as bash drives it: COMP_WORDS split at blanks and
// at the characters of COMP_WORDBREAKS (here the colon, the one that matters
// for Z: names) outside quotes, which the words keep, COMP_CWORD at the last
// word, and the function registered for grelt called with it and, as its
// second argument, the text readline completes: the last word behind an
// opening quote.

const char kCompletionDriver[] = R"(
source "$1"
shift
compspec=$(complete -p grelt) || exit 3
func=${compspec#*-F }; func=${func%% *}
complete -W '--alpha --beta' mytool
COMP_LINE=$1 COMP_POINT=${#1}
COMP_WORDS=()
word='' quote=''
for ((k = 0; k < ${#COMP_LINE}; k++)); do
    c=${COMP_LINE:k:1}
    if [[ -n $quote ]]; then
        [[ $c == "$quote" ]] && quote=''
        word+=$c
    elif [[ $c == [\"\'] ]]; then
        quote=$c word+=$c
    elif [[ $c == ' ' ]]; then
        [[ -n $word ]] && COMP_WORDS+=("$word")
        word=''
    elif [[ $c == : ]]; then
        [[ -n $word ]] && COMP_WORDS+=("$word")
        COMP_WORDS+=(:)
        word=''
    else
        word+=$c
    fi
done
[[ -n $word || $COMP_LINE == *' ' ]] && COMP_WORDS+=("$word")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
cur=${COMP_WORDS[COMP_CWORD]}
[[ -n $quote ]] && cur=${cur#*"$quote"}
COMPREPLY=()
"$func" grelt "$cur" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        bash = find_tool("bash");
        if (bash.empty())
            GTEST_SKIP() << "bash is not installed";
        dir.mkdir("sub");
        dir.mkdir("bin");
        dir.write("greltnotes.txt", "");
        dir.write("bin/greltprog", "#!/bin/sh\n", 0755);
        dir.write("bin/greltdata", "", 0644);
    }

    std::set<std::string> offers(const std::string &line)
    {
        run::Options o;
        o.cwd = dir.path();
        // The fixture's programs alone: the completion offers what PATH
        // holds, and a system with grelt (or any grelt* program) installed
        // must not change the replies.  Everything it and the driver run is
        // a bash builtin.
        o.set_env("PATH", dir / "bin");
        run::Result r = run::run(bash, {"--norc", "-c", kCompletionDriver, "bash",
                                        GRELT_SOURCE_DIR "/packaging/grelt.bash-completion", line},
                                 o);
        EXPECT_TRUE(r.exited(0)) << line << "\n" << r.err;
        EXPECT_EQ(r.err, "") << line;
        std::set<std::string> words;
        for (const std::string &word : lines(r.out))
            if (!word.empty())
                words.insert(word);
        return words;
    }

    std::string bash;
    run::TempDir dir;
};

TEST_F(Completion, OffersTheOptionsOfTheUsageText)
{
    // And /w, which the usage text does not list.
    std::set<std::string> options = usage_options();
    options.insert("/w");
    EXPECT_EQ(offers("grelt /"), options);
    EXPECT_EQ(offers("grelt /W"), (std::set<std::string>{"/wait", "/w"}));
    // Matched without regard to case, as grelt matches them, and offered as
    // the usage text spells them.
    EXPECT_EQ(offers("grelt /MA"), (std::set<std::string>{"/max", "/machine"}));
    EXPECT_EQ(offers("grelt /progid"), (std::set<std::string>{"/ProgIDOpen"}));
    // Options may follow a value-taking option and its value.
    EXPECT_EQ(offers("grelt /node 1 /wa"), (std::set<std::string>{"/wait"}));
}

TEST_F(Completion, OffersHelpAndVersionOnlyAsTheOneArgument)
{
    dir.write("-notes.txt", "");
    EXPECT_EQ(offers("grelt --"), (std::set<std::string>{"--help", "--version"}));
    EXPECT_EQ(offers("grelt --v"), (std::set<std::string>{"--version"}));
    // A file that begins with a dash is still a target there.
    EXPECT_EQ(offers("grelt -"), (std::set<std::string>{"--help", "--version", "-notes.txt"}));
    // Behind an option they would name a file.
    EXPECT_EQ(offers("grelt /wait --"), (std::set<std::string>{}));
}

TEST_F(Completion, OffersTheValuesOfOptions)
{
    const std::set<std::string> machines = {"x86", "arm", "amd64", "arm64"};
    EXPECT_EQ(offers("grelt /machine "), machines);
    EXPECT_EQ(offers("grelt /wait /MACHINE a"), (std::set<std::string>{"arm", "amd64", "arm64"}));
    // Directories only, after /d.
    EXPECT_EQ(offers("grelt /d "), (std::set<std::string>{"bin", "sub"}));
}

TEST_F(Completion, OffersProgramsAndFilesForTheTarget)
{
    // Programs along PATH that can be run, and files of the directory.
    EXPECT_EQ(offers("grelt /wait greltp"), (std::set<std::string>{"greltprog"}));
    EXPECT_EQ(offers("grelt /b greltn"), (std::set<std::string>{"greltnotes.txt"}));
    // After /unix the target is a Unix name, which may begin with a slash.
    EXPECT_EQ(offers("grelt /unix " + (dir / "greltn")), (std::set<std::string>{dir / "greltnotes.txt"}));
    EXPECT_EQ(offers("grelt /exec " + (dir / "bin/greltp")), (std::set<std::string>{dir / "bin/greltprog"}));
}

// grelt reads a target or a /d value as a DOS name, so a Unix name holding
// a character that a DOS name cannot hold, or ending a component in a dot or
// a space, would name another file or none: "a:b.txt" is b.txt on drive A:.
// Such names are not offered, except as the absolute Unix name after /unix.
TEST_F(Completion, OffersNoNameThatFailsAsADosName)
{
    for (const char *name : {"grelt:b.txt", "grelt\\b.txt", "grelt?.txt", "grelt*.txt", "grelt\"q.txt",
                             "grelt<.txt", "grelt>.txt", "grelt|.txt", "grelt\x01.txt", "grelt.", "grelt "})
        dir.write(name, "");
    dir.mkdir("grelt:dir");
    dir.write("grelt:dir/inner.txt", "");
    dir.mkdir("greltdir.");
    dir.write("greltdir./inner.txt", "");
    dir.mkdir("grelt-ok");
    dir.write("grelt-ok/a.txt", "");
    const std::set<std::string> usable = {"greltnotes.txt", "grelt-ok"};
    EXPECT_EQ(offers("grelt grelt"), (std::set<std::string>{"greltnotes.txt", "grelt-ok", "greltprog"}));
    EXPECT_EQ(offers("grelt /wait ./grelt"), (std::set<std::string>{"./greltnotes.txt", "./grelt-ok"}));
    EXPECT_EQ(offers("grelt grelt:"), (std::set<std::string>{})) << "a:<TAB> offers no a:b.txt";
    EXPECT_EQ(offers("grelt greltdir./"), (std::set<std::string>{}));
    EXPECT_EQ(offers("grelt /d grelt"), (std::set<std::string>{"grelt-ok"}));
    // A relative name after /unix is a DOS name as well; an absolute one is
    // the Unix name, which works for every file.
    EXPECT_EQ(offers("grelt /unix grelt"), usable);
    // (Readline replaces only what follows the colon, so that is the reply.)
    EXPECT_EQ(offers("grelt /unix " + (dir / "grelt:")), (std::set<std::string>{"b.txt", "dir"}));
}

// A name begun with an opening quote completes; readline closes the quote,
// so the reply is the name without it.
TEST_F(Completion, CompletesANameBegunWithAQuote)
{
    dir.write("my notes.txt", "");
    dir.write("bin/my prog", "#!/bin/sh\n", 0755);
    EXPECT_EQ(offers("grelt \"my no"), (std::set<std::string>{"my notes.txt"}));
    EXPECT_EQ(offers("grelt /wait 'my no"), (std::set<std::string>{"my notes.txt"}));
    EXPECT_EQ(offers("grelt /b \"my"), (std::set<std::string>{"my notes.txt", "my prog"}));
    EXPECT_EQ(offers("grelt /unix \"" + (dir / "my n")), (std::set<std::string>{dir / "my notes.txt"}));
    // Behind the target too, for a program without a completion of its own.
    EXPECT_EQ(offers("grelt greltprog \"my no"), (std::set<std::string>{"my notes.txt"}));
    // A title, not a target: the quotes stay what they are.
    EXPECT_EQ(offers("grelt '\"my no"), (std::set<std::string>{}));
}

TEST_F(Completion, HandsTheWordsAfterTheTargetToItsProgram)
{
    // The program's own completion, as registered with bash.
    EXPECT_EQ(offers("grelt /wait mytool --"), (std::set<std::string>{"--alpha", "--beta"}));
    // A Z: directory arrives split at its colon and still counts as one
    // word, so the target is found behind it.
    EXPECT_EQ(offers("grelt /d Z:\\work mytool --a"), (std::set<std::string>{"--alpha"}));
    // Options behind the target are the program's, not grelt's.
    EXPECT_EQ(offers("grelt greltprog greltn"), (std::set<std::string>{"greltnotes.txt"}));
    EXPECT_EQ(offers("grelt greltprog /wa"), (std::set<std::string>{}));
}

}  // namespace
