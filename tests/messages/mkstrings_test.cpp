// SPDX-License-Identifier: MIT
// The string-table generator refuses faulty data files with a message that
// names the file, the line and the fault, and writes nothing then.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

// Runs the built string-table generator as a separate process on small data files and judges it by
// its exit code, its error output and the C++ source it generates. The command line holds the
// output path, then the string-table files, then optionally --messages and the messages files. The
// refusal tests loop over tables of cases in fresh temporary directories, while the success tests
// search the generated source for exact fragments. Those fragments and some messages hold line
// numbers, offsets and lengths that follow from the shared table text, so a change to that text
// must be carried into them.
const std::string mkstrings = GRELT_BIN_DIR "/mkstrings";

// A valid table for `language`, with `extra` lines added at its end.
std::string table_file(const char *language, const std::string &extra = "")
{
    return std::string("# comment\n\nlanguage ") + language +
           "\n101 \"usage\\n\"\n    \"more \\\"quoted\\\" \\\\ text\\n\"\n103 \"launch\"\n104 \"unix\"\n" + extra;
}

// One refusal case. The file names matter as much as the contents, because the generator compares
// the language id at the head of a name with the language line inside.
struct fault {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    const char *message;                                   // part of the error
};

TEST(Mkstrings, RefusesFaultyDataFiles)
{
    // Serves as the valid partner file, so that in the cases using it the fault lies in the other
    // file or in the combination of the two.
    const std::string us = table_file("0x0409");
    // One code unit over the limit: the longest text allowed is 2047 units. Ids 103 and 104 refer
    // to the English table, so the length of 101 is the sole fault.
    const std::string long_text = "language 0x0007\n101 \"" + std::string(2048, 'x') + "\"\n103 = 0x0409\n104 = 0x0409\n";
    // Mind the two levels of escaping: "\\t" puts a backslash and a t into the data file, an
    // unknown escape, while "\t" puts a real tab there, a raw control character. In the UTF-8
    // case, byte C3 opens a two-byte sequence but the parenthesis after it is no continuation
    // byte.
    const fault cases[] = {
        {"missing id", {{"0409-en-US.txt", us}, {"0007-de.txt", "language 0x0007\n101 \"a\"\n103 \"b\"\n"}},
         "0007-de.txt: id 104 is missing"},
        {"extra id", {{"0409-en-US.txt", table_file("0x0409", "102 \"x\"\n")}},
         "0409-en-US.txt:8: id 102 is not one of the ids 101, 103 and 104"},
        {"twice", {{"0409-en-US.txt", table_file("0x0409", "103 \"again\"\n")}}, "id 103 given twice"},
        {"same language", {{"0409-en-US.txt", us}, {"0409-en-XX.txt", us}}, "language 0x0409 is also the language of"},
        {"name and id disagree", {{"0409-en-US.txt", us}, {"0407-de.txt", table_file("0x0007")}},
         "file name says language 0x0407 but the file says 0x0007"},
        {"too long", {{"0409-en-US.txt", us}, {"0007-de.txt", long_text}}, "id 101 is 2048 code units long"},
        {"unknown escape", {{"0409-en-US.txt", table_file("0x0409", "")}, {"0007-de.txt",
                                                                           "language 0x0007\n101 \"a\\tb\"\n103 = "
                                                                           "0x0409\n104 = 0x0409\n"}},
         "0007-de.txt:2: unknown escape \\t"},
        {"raw tab", {{"0007-de.txt", "language 0x0007\n101 \"a\tb\"\n103 \"x\"\n104 \"y\"\n"}},
         "control character 0x09"},
        {"unterminated", {{"0007-de.txt", "language 0x0007\n101 \"a\n103 \"x\"\n104 \"y\"\n"}}, "missing closing quote"},
        {"bad UTF-8", {{"0007-de.txt", "language 0x0007\n101 \"\xc3(\"\n103 \"x\"\n104 \"y\"\n"}},
         "text of id 101 is not valid UTF-8"},
        {"reference to nothing", {{"0007-de.txt", "language 0x0007\n101 = 0x0409\n103 \"x\"\n104 \"y\"\n"}},
         "refers to table 0x0409, which does not exist"},
        {"CR line ends", {{"0007-de.txt", "language 0x0007\r\n101 \"a\"\r\n103 \"x\"\r\n104 \"y\"\r\n"}},
         "carriage return"},
        {"no language", {{"0007-de.txt", "101 \"a\"\n103 \"x\"\n104 \"y\"\n"}}, "no language line"},
        {"reference cycle", {{"0007-de.txt", "language 0x0007\n101 = 0x0007\n103 \"x\"\n104 \"y\"\n"}},
         "the references form a cycle"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for every case keeps files of an earlier case out of the run, and makes
        // the check for a missing out.cpp meaningful.
        run::TempDir tmp;
        std::vector<std::string> args = {tmp / "out.cpp"};
        for (const auto &[name, content] : c.files)
            args.push_back(tmp.write(name, content));
        run::Result r = run::run(mkstrings, args);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        // Searches for a part of the message, since the full text may also hold paths that differ
        // from run to run.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(access((tmp / "out.cpp").c_str(), F_OK), -1) << "no output after a fault";
    }
}

// A small English reference for the messages files: one text with the
// insert, one without.
const std::string english_messages = "language 0x0409\n2 \"The file %1 cannot be found.\"\n"
                                     "267 \"The directory to start in does not exist.\"\n";

// Messages files are checked against the English messages file: a translation may leave codes out,
// but may not add any, and must hold %1 exactly where the English text does.
TEST(Mkstrings, RefusesFaultyMessagesFiles)
{
    struct message_fault {
        const char *what;
        std::string german;  // 0007-de.txt; empty: none
        const char *message;
        // Left out by the cases that need the reference; the last case sets it to false to provoke
        // the error about the missing file.
        bool with_english = true;
    };
    // English code 2 holds %1 and code 267 does not, so the two serve for a lost and an added
    // insert. "%10" is refused although it begins with "%1", because a second digit follows. Line
    // feeds are faults here, whereas the string-table files may hold them.
    const message_fault cases[] = {
        {"code the English file lacks", "language 0x0007\n2 \"Die Datei %1 fehlt.\"\n9 \"Ung\xc3\xbcltig.\"\n",
         "0007-de.txt:3: code 9 is not a code of the English file"},
        {"insert where English has none", "language 0x0007\n267 \"Das Verzeichnis %1 fehlt.\"\n",
         "0007-de.txt:2: text of code 267 holds %1, which the English text does not"},
        {"insert missing", "language 0x0007\n2 \"Die Datei fehlt.\"\n",
         "0007-de.txt:2: text of code 2 lacks %1, which the English text holds"},
        {"trailing line feed", "language 0x0007\n2 \"Die Datei %1 fehlt.\\n\"\n", "text of code 2 holds a line feed"},
        {"line feed inside", "language 0x0007\n2 \"Die Datei\\n%1 fehlt.\"\n", "text of code 2 holds a line feed"},
        {"second insert", "language 0x0007\n2 \"Die Datei %1 fehlt in %2.\"\n",
         "a percent sign may only start the insert %1"},
        {"insert number with two digits", "language 0x0007\n2 \"Die Datei %10 fehlt.\"\n",
         "a percent sign may only start the insert %1"},
        {"reference", "language 0x0007\n2 = 0x0409\n", "a messages file takes no references"},
        {"code twice", "language 0x0007\n2 \"Die Datei %1 fehlt.\"\n2 \"Nochmals %1.\"\n", "id 2 given twice"},
        {"raw control", "language 0x0007\n2 \"Die Datei %1\x1b fehlt.\"\n", "control character 0x1B"},
        {"bad UTF-8", "language 0x0007\n2 \"Die Datei %1 \xc3(\"\n", "text of id 2 is not valid UTF-8"},
        {"no English reference", "language 0x0007\n2 \"Die Datei %1 fehlt.\"\n", "no English messages file",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run::TempDir tmp;
        // The string table is valid in every case, so the refusal must come from the messages
        // files after the switch. It does not stand in for the English messages file, as the last
        // case shows.
        std::vector<std::string> args = {tmp / "out.cpp", tmp.write("0409-en-US.txt", table_file("0x0409")),
                                          "--messages"};
        // Both kinds of English file are named 0409-en-US.txt, so they need separate directories
        // or one would overwrite the other.
        run::TempDir messages;
        if (c.with_english)
            args.push_back(messages.write("0409-en-US.txt", english_messages));
        args.push_back(messages.write("0007-de.txt", c.german));
        run::Result r = run::run(mkstrings, args);
        EXPECT_TRUE(r.exited(1)) << r.exit_code;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(access((tmp / "out.cpp").c_str(), F_OK), -1) << "no output after a fault";
    }
}

// The messages tables come out beside the string tables, under their own
// names; the tests' fixtures and the command's English file pass every check.
TEST(Mkstrings, CompilesMessagesFilesBesideTheStringTables)
{
    run::TempDir tmp;
    // Uses the command's real English messages file, so a code added to or removed from it changes
    // the expected count of 27 below.
    run::Result r = run::run(mkstrings, {tmp / "out.cpp", tmp.write("0409-en-US.txt", table_file("0x0409")),
                                         "--messages", GRELT_SOURCE_DIR "/programs/grelt/messages/0409-en-US.txt",
                                         GRELT_SOURCE_DIR "/tests/messages/fixtures/0007-de.txt",
                                         GRELT_SOURCE_DIR "/tests/messages/fixtures/0011-ja.txt"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::string out = run::read_file(tmp / "out.cpp");
    EXPECT_NE(out.find("extern const UINT vorn_string_table_count = 1;"), std::string::npos) << out;
    // The rows checked next hold language, index of the first entry, and number of entries. String
    // entries take indexes 0 to 2, so German starts at 3 with two, Japanese at 5 with one, and
    // English at 6. Rows are in order of language id, although English came first on the command
    // line.
    EXPECT_NE(out.find("extern const UINT vorn_message_table_count = 3;"), std::string::npos) << out;
    // Their entries follow the string table's three in the one array.
    EXPECT_NE(out.find("{0x0007, 3, 2},\n    {0x0011, 5, 1},\n    {0x0409, 6, 27},"), std::string::npos) << out;
    // The generator writes the terminator as an explicit \0 and leaves %1 in the text for the
    // formatting call to fill.
    EXPECT_NE(out.find("u\"Die Datei %1 wurde nicht gefunden.\\0\""), std::string::npos) << out;
    // Without messages files, no messages tables: the layer's English alone.
    r = run::run(mkstrings, {tmp / "plain.cpp", tmp / "0409-en-US.txt"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(run::read_file(tmp / "plain.cpp").find("vorn_message_tables"), std::string::npos);
}

// Follows two tables through to the shared text pool, where a reference costs an entry but no
// second copy of the text.
TEST(Mkstrings, ResolvesReferencesAndJoinsPieces)
{
    run::TempDir tmp;
    std::string us = tmp.write("0409-en-US.txt", table_file("0x0409"));
    // The bytes of 103 are U+00E4 and U+1F600. The second needs a surrogate pair in UTF-16, so the
    // text is 3 code units long, not 2 characters or 6 bytes.
    std::string de = tmp.write("0007-de.txt", "language 0x0007\n101 = 0x0409\n103 \"\xc3\xa4\xf0\x9f\x98\x80\"\n"
                                              "104 = 0x0409\n");
    run::Result r = run::run(mkstrings, {tmp / "out.cpp", us, de});
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::string out = run::read_file(tmp / "out.cpp");
    // German 101 and 104 are the US texts, pieces joined and escapes kept,
    // each text once in the pool with its terminator and both tables' entries
    // at its offset.
    EXPECT_NE(out.find("u\"usage\\n\"\n        u\"more \\\"quoted\\\" \\\\ text\\n\\0\"\n"), std::string::npos) << out;
    // Characters outside ASCII come out as universal character names.
    EXPECT_NE(out.find("u\"\\u00E4\\U0001F600\\0\""), std::string::npos) << out;
    // First and last position agree when the text is not repeated, though both tables use it.
    EXPECT_EQ(out.find("u\"unix\\0\""), out.rfind("u\"unix\\0\"")) << out;
    // Entries hold id, offset and length without the terminator, which still takes one unit of the
    // pool. Text 101 has 6 + 21 = 27 units, so German 103 starts at 28; its 3 units put 104 at 32,
    // and the 4 units of "unix" put the English 103 at 37. German comes first by language id,
    // although its file was passed second.
    EXPECT_NE(out.find("    {101, 0, 27},\n    {103, 28, 3},\n    {104, 32, 4},\n    // 0409-en-US.txt\n"
                       "    {101, 0, 27},\n    {103, 37, 6},\n    {104, 32, 4},\n"),
              std::string::npos)
        << out;
}

}  // namespace
