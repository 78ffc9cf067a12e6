// SPDX-License-Identifier: MIT
// Fuzz target: the command's parsing of its argument vector into the launch
// request, with the search and the Unix-name road working for real in the
// fixed tree (see fuzz_support.h).
//
// Input: the arguments behind the command's own name, NUL-separated bytes
// made UTF-16 as the start-up code makes them.
//
// The command's object is linked unchanged, with two platform calls replaced
// for this target by the linker (--wrap, see CMakeLists.txt):
//  - ExitProcess, which would end the fuzzer, records the code and jumps
//    back here (the command keeps no state that a jump could leave half
//    made, beyond heap blocks it never frees anyway);
//  - CreateFileW, which the Unix road calls on the name given, sees every
//    Unix name rooted in the tree, so fuzzed names open only files of ours.
// Checked: every way out is exit code 1 (0 for --help or --version as the
// one argument); a request that comes back is whole
// (file and parameter string set, only known flag bits, a title without
// quotes), and when the file is one of the arguments, the parameter string
// splits back into exactly the arguments behind it.
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vorn/testing.h"
#include "vorn/platform.h"

#include "programs/grelt/grelt.h"

using namespace grelt;

// What the command's calls of these two reach, and the layer's own CreateFileW.
[[noreturn]] void fuzz_exit_process(UINT code) asm("__wrap__Z11ExitProcessj");
HANDLE fuzz_create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation,
                        DWORD flags, HANDLE template_file) asm("__wrap__Z11CreateFileWPKDsjjP19SECURITY_ATTRIBUTESjjPv");
HANDLE layer_create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation,
                         DWORD flags, HANDLE template_file) asm("__real__Z11CreateFileWPKDsjjP19SECURITY_ATTRIBUTESjjPv");

namespace {

std::jmp_buf exit_jump;
UINT exit_code;

}  // namespace

void fuzz_exit_process(UINT code)
{
    exit_code = code;
    std::longjmp(exit_jump, 1);
}

HANDLE fuzz_create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD creation,
                        DWORD flags, HANDLE template_file)
{
    static const std::u16string prefix = u"\\\\?\\unix";
    std::u16string n(name);
    if (n.compare(0, prefix.size(), prefix) == 0)
        n.insert(prefix.size(), fuzz::wide(fuzz::tree::get().root()));
    return layer_create_file(n.c_str(), access, share, sa, creation, flags, template_file);
}

// The request keeps heap blocks the command never frees; the fuzzer's leak
// check would take them for faults.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const fuzz::tree &tree = fuzz::tree::get();
    setenv("VORNDEBUG", "-all", 1);
    setenv("PATH", (tree / "bin" + ":" + tree / "apps").c_str(), 1);
    unsetenv("PATHEXT");
    if (chdir((tree / "cwd").c_str()) != 0)
        fuzz::fail("chdir");
    // The usage text and the messages go to standard output.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::u16string> args = {u"grelt"};
    if (size) {
        for (const std::string &piece : fuzz::split_arguments(data, size))
            args.push_back(fuzz::wide(piece));
    }
    std::vector<WCHAR *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    opts = {};
    if (setjmp(exit_jump)) {
        // Only --help or --version as the one argument is an answer, not a
        // failure.
        const bool question = argc == 2 && (args[1] == u"--help" || args[1] == u"--version");
        FUZZ_CHECK(exit_code == (question ? 0u : 1u));
        std::free(opts.title);
        return 0;
    }
    parse_command_line(argc, argv.data());

    const SHELLEXECUTEINFOW &sei = opts.sei;
    FUZZ_CHECK(sei.cbSize == sizeof(SHELLEXECUTEINFOW));
    FUZZ_CHECK(sei.lpVerb && std::u16string(sei.lpVerb) == u"open");
    FUZZ_CHECK(sei.nShow == SW_SHOWNORMAL || sei.nShow == SW_SHOWMINIMIZED || sei.nShow == SW_SHOWMAXIMIZED);
    FUZZ_CHECK((sei.fMask & ~(SEE_MASK_CLASSNAME | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI |
                              SEE_MASK_NO_CONSOLE)) == 0);
    FUZZ_CHECK((opts.creation_flags &
                ~(CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS | HIGH_PRIORITY_CLASS |
                  REALTIME_PRIORITY_CLASS | CREATE_SEPARATE_WOW_VDM | CREATE_SHARED_WOW_VDM |
                  BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS)) == 0);
    FUZZ_CHECK(opts.machine == 0 || opts.machine == IMAGE_FILE_MACHINE_I386 ||
               opts.machine == IMAGE_FILE_MACHINE_AMD64 || opts.machine == IMAGE_FILE_MACHINE_ARMNT ||
               opts.machine == IMAGE_FILE_MACHINE_ARM64);
    FUZZ_CHECK(sei.lpFile != nullptr);
    FUZZ_CHECK(sei.lpParameters != nullptr);
    if (opts.title)
        FUZZ_CHECK(!wcschr(opts.title, u'"'));
    if ((sei.fMask & SEE_MASK_CLASSNAME))
        FUZZ_CHECK(sei.lpClass != nullptr);

    // The file as written: the arguments behind it are the parameters.
    // Whatever the file became, the parameters are the arguments behind
    // some argument (none at all behind the default "cmd.exe").
    const std::vector<std::u16string> params = vorn_split_command_line(sei.lpParameters);
    bool behind_some = params.empty();
    for (int k = 1; k < argc; ++k) {
        std::vector<std::u16string> behind(args.begin() + k + 1, args.end());
        if (sei.lpFile == argv[k])
            FUZZ_CHECK(params == behind);
        behind_some = behind_some || params == behind;
    }
    FUZZ_CHECK(behind_some);

    std::free(opts.title);
    std::free(const_cast<WCHAR *>(sei.lpParameters));
    return 0;
}
