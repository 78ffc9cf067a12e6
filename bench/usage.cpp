// SPDX-License-Identifier: MIT
// The cost of printing the usage text to a pipe the way the command does it
// (LoadStringW, then output(): GetStdHandle, WriteConsoleW failing on the
// pipe, GetOEMCP, WideCharToMultiByte twice, WriteFile), against writing the
// same bytes with one write(2).  Target: within 1.5 times the plain write.
//
//   build/default/bin/bench_usage
//
// The English text runs under a UTF-8 locale (the layer's own conversion)
// and under the C locale (code page 437); the German one in code page 850,
// where its umlauts go through iconv.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "programs/grelt/grelt.h"

using namespace grelt;

namespace {

// Standard output is a pipe with a large buffer for the duration of a run,
// emptied from within the loop now and then (the same for every case), so
// that no reader thread contends with the writes for the pipe.
class PipeStdout {
public:
    PipeStdout()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            std::abort();
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        saved_ = dup(1);
        dup2(fds_[1], 1);
    }
    ~PipeStdout()
    {
        dup2(saved_, 1);
        close(saved_);
        close(fds_[1]);
        close(fds_[0]);
    }
    // Empties the pipe every 256 writes (about 360 KiB of text).
    void after_write()
    {
        if (++writes_ % 256)
            return;
        while (read(fds_[0], buf_.data(), buf_.size()) > 0) {
        }
    }

private:
    int fds_[2];
    int saved_;
    unsigned writes_ = 0;
    std::array<char, 1 << 16> buf_;
};

void set_locale(const char *lang)
{
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
        unsetenv(name);
    setenv("LANG", lang, 1);
}

// What usage() prints, without the exit.
void print_usage()
{
    std::array<WCHAR, message_buffer_size> msg;
    load_message(IDS_USAGE, msg, "usage");
    output(msg.data());
}

void BM_UsageThroughLayer(benchmark::State &state, const char *lang)
{
    set_locale(lang);
    PipeStdout out;
    for (auto _ : state) {
        print_usage();
        out.after_write();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_UsageOneWrite(benchmark::State &state, const char *lang)
{
    set_locale(lang);
    // The very bytes the layer writes, prepared once.
    std::array<WCHAR, message_buffer_size> msg;
    load_message(IDS_USAGE, msg, "usage");
    int wlen = static_cast<int>(wcslen(msg.data()));
    std::string bytes(static_cast<size_t>(WideCharToMultiByte(GetOEMCP(), 0, msg.data(), wlen, nullptr, 0, nullptr,
                                                              nullptr)),
                      '\0');
    WideCharToMultiByte(GetOEMCP(), 0, msg.data(), wlen, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                        nullptr);
    PipeStdout out;
    for (auto _ : state) {
        ssize_t n = write(1, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(n);
        out.after_write();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The pieces of the layer's path, to show where its time goes.
void BM_Piece(benchmark::State &state, int piece)
{
    set_locale("C.UTF-8");
    std::array<WCHAR, message_buffer_size> msg;
    load_message(IDS_USAGE, msg, "usage");
    const int wlen = static_cast<int>(wcslen(msg.data()));
    std::vector<char> bytes(static_cast<size_t>(wlen) * 3);
    PipeStdout out;
    for (auto _ : state) {
        DWORD count;
        switch (piece) {
        case 0:
            benchmark::DoNotOptimize(LoadStringW(GetModuleHandleW(nullptr), IDS_USAGE, msg.data(), 2048));
            break;
        case 1:
            benchmark::DoNotOptimize(
                WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), msg.data(), static_cast<DWORD>(wlen), &count, nullptr));
            break;
        case 2:
            benchmark::DoNotOptimize(GetOEMCP());
            break;
        case 3:
            benchmark::DoNotOptimize(WideCharToMultiByte(CP_UTF8, 0, msg.data(), wlen, bytes.data(),
                                                         static_cast<int>(bytes.size()), nullptr, nullptr));
            break;
        case 4:
            benchmark::DoNotOptimize(wcslen(msg.data()));
            break;
        }
    }
}
// The system text of a failed launch, looked up and formatted as fatal_error
// asks for it: the user's language from the locale variables, its messages
// table, its neutral one, the English text.
void BM_SystemText(benchmark::State &state, const char *lang)
{
    set_locale(lang);
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(u"no-such-program")};
    for (auto _ : state) {
        WCHAR *text = nullptr;
        benchmark::DoNotOptimize(FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
            ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&text), 0, reinterpret_cast<va_list *>(args)));
        LocalFree(text);
    }
}
BENCHMARK_CAPTURE(BM_SystemText, english, "C.UTF-8");
BENCHMARK_CAPTURE(BM_SystemText, german, "de_DE.UTF-8");
BENCHMARK_CAPTURE(BM_SystemText, portuguese_brazil, "pt_BR.UTF-8");

BENCHMARK_CAPTURE(BM_Piece, LoadStringW, 0);
BENCHMARK_CAPTURE(BM_Piece, WriteConsoleW_failing, 1);
BENCHMARK_CAPTURE(BM_Piece, GetOEMCP, 2);
BENCHMARK_CAPTURE(BM_Piece, WideCharToMultiByte, 3);
BENCHMARK_CAPTURE(BM_Piece, wcslen, 4);

BENCHMARK_CAPTURE(BM_UsageThroughLayer, utf8, "C.UTF-8");
BENCHMARK_CAPTURE(BM_UsageOneWrite, utf8, "C.UTF-8");
BENCHMARK_CAPTURE(BM_UsageThroughLayer, cp437, "C");
BENCHMARK_CAPTURE(BM_UsageOneWrite, cp437, "C");
// A translated text with umlauts and typographic quotes, in code page 850.
BENCHMARK_CAPTURE(BM_UsageThroughLayer, german_cp850, "de_DE");
BENCHMARK_CAPTURE(BM_UsageOneWrite, german_cp850, "de_DE");

}  // namespace

BENCHMARK_MAIN();
