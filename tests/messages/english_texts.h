// SPDX-License-Identifier: MIT
// The English texts of the string tables, as the user must read them.
#pragma once

namespace english {

// IDS_USAGE of US English (0x0409): 27 lines, each ending with a line feed.
inline constexpr char16_t usage_us[] =
    u"Start a program, or open a document in the program normally used for files\n"
    u"with that suffix.\n"
    u"Usage:\n"
    u"grelt [options] program_filename [...]\n"
    u"grelt [options] document_filename\n"
    u"\n"
    u"Options:\n"
    u"\"title\"        Specifies the title of the child windows.\n"
    u"/d directory   Start the program in the specified directory.\n"
    u"/b             Don't create a new console for the program.\n"
    u"/i             Start the program with fresh environment variables.\n"
    u"/min           Start the program minimized.\n"
    u"/max           Start the program maximized.\n"
    u"/low           Start the program in the idle priority class.\n"
    u"/normal        Start the program in the normal priority class.\n"
    u"/high          Start the program in the high priority class.\n"
    u"/realtime      Start the program in the realtime priority class.\n"
    u"/abovenormal   Start the program in the abovenormal priority class.\n"
    u"/belownormal   Start the program in the belownormal priority class.\n"
    u"/node n        Start the program on the specified NUMA node.\n"
    u"/affinity mask Start the program with the specified affinity mask.\n"
    u"/machine arch  Force using a specific architecture (x86,arm,amd64,arm64).\n"
    u"/wait          Wait for the program to finish, then exit with its exit code.\n"
    u"/unix          Use a Unix filename and start the file like Windows Explorer.\n"
    u"/exec          Exec the specified file (for internal Vorn usage).\n"
    u"/ProgIDOpen    Open a document using the specified progID.\n"
    u"/?             Display this help and exit.\n";

// Neutral English (0x0009) differs in two lines only.
inline constexpr const char16_t *neutral_lines[2][2] = {
    {u"/min           Start the program minimized.\n", u"/min           Start the program minimised.\n"},
    {u"/max           Start the program maximized.\n", u"/max           Start the program maximised.\n"},
};

// The adjacent literals form one string with a single line feed, between the two sentences. Unlike
// the usage text, it has no line feed at its end, so a comparison with printed output must account
// for whatever follows. As a char16_t array it also includes the terminating null: build a string
// from the pointer rather than from the array size.
inline constexpr char16_t launch_failed[] =
    u"Application could not be started, or no application associated with the specified file.\n"
    u"ShellExecuteEx failed";

// One line without a line feed at the end: 66 characters, or 67 array elements with the
// terminating null. The LoadString test writes out the same sentence for string id 104 and also
// expects its first four letters, "Coul", in a buffer of five. A change of wording therefore has
// to be made there too, and in the string table itself.
inline constexpr char16_t unix_path_failed[] = u"Could not translate the specified Unix filename to a DOS filename.";

}  // namespace english
