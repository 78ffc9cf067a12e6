// SPDX-License-Identifier: MIT
// Readability of string pointers, ids, ticks and handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support.h"
#include "vorn/errors.h"
#include "vorn/system.h"

namespace {

TEST(BadStringPtr, ReadableUnreadableAndAcrossPages)
{
    EXPECT_FALSE(IsBadStringPtrW(u"text", ~static_cast<ULONG_PTR>(0)));
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 10));

    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two pages: the first readable, the second not.
    auto *mem = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
    auto *tail = reinterpret_cast<WCHAR *>(mem + page) - 4;
    for (int i = 0; i < 4; ++i)
        tail[i] = u'x';
    // No terminator before the unreadable page: bad, unless the limit stops
    // short of it.
    EXPECT_TRUE(IsBadStringPtrW(tail, ~static_cast<ULONG_PTR>(0)));
    EXPECT_FALSE(IsBadStringPtrW(tail, 4));
    EXPECT_TRUE(IsBadStringPtrW(tail, 5));
    tail[3] = 0;
    EXPECT_FALSE(IsBadStringPtrW(tail, ~static_cast<ULONG_PTR>(0)));
    EXPECT_TRUE(IsBadStringPtrW(reinterpret_cast<WCHAR *>(mem + page), 1));
    // A long readable string that ends just before the unreadable page.
    auto *whole = reinterpret_cast<WCHAR *>(mem);
    const size_t units = page / sizeof(WCHAR);
    for (size_t i = 0; i < units; ++i)
        whole[i] = u'a';
    EXPECT_TRUE(IsBadStringPtrW(whole, ~static_cast<ULONG_PTR>(0)));
    whole[units - 1] = 0;
    EXPECT_FALSE(IsBadStringPtrW(whole, ~static_cast<ULONG_PTR>(0)));
    munmap(mem, 2 * page);
}

// Strings in the caller's own stack are answered without the kernel; the
// answers must be the kernel's: a terminated string, one cut by the limit, an
// odd address, and the same from a thread of its own, whose stack is not the
// main thread's.
TEST(BadStringPtr, StackStringsOfEveryThread)
{
    auto check = [] {
        WCHAR text[] = u"stack";
        EXPECT_FALSE(IsBadStringPtrW(text, ~static_cast<ULONG_PTR>(0)));
        WCHAR unterminated[4] = {u'a', u'b', u'c', u'd'};
        EXPECT_FALSE(IsBadStringPtrW(unterminated, 4));
        EXPECT_FALSE(IsBadStringPtrW(unterminated, 0));
        alignas(WCHAR) char bytes[8] = {'a', 0, 'b', 0, 0, 0, 0, 0};
        EXPECT_FALSE(IsBadStringPtrW(reinterpret_cast<WCHAR *>(bytes + 1), ~static_cast<ULONG_PTR>(0)));
    };
    check();
    std::thread(check).join();
}

TEST(System, IdsTicksHeap)
{
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    EXPECT_NE(GetCurrentThreadId(), 0u);
    DWORD t1 = GetTickCount();
    usleep(20000);
    DWORD t2 = GetTickCount();
    EXPECT_GE(t2 - t1, 15u);
    void *p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(p)[63], 0);
    p = HeapReAlloc(GetProcessHeap(), 0, p, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
}

// Blocks of megabytes start on a huge-page boundary, so that the kernel can
// fill them a huge page at a time; they are whole blocks all the same, and
// keep what they hold when they grow or shrink.  A size near the top of the
// address space fails rather than wrapping round to a small block.
TEST(System, HeapBlocksOfMegabytes)
{
    constexpr size_t huge = size_t(2) << 20;
    for (const size_t bytes : {huge, huge + 1, 3400000 + size_t(7), 3 * huge}) {
        auto *p = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, bytes));
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % huge, 0u) << bytes;
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<unsigned char>(i * 7);
        p = static_cast<unsigned char *>(HeapReAlloc(GetProcessHeap(), 0, p, bytes + huge));
        ASSERT_NE(p, nullptr) << bytes;
        p[bytes + huge - 1] = 1;
        p = static_cast<unsigned char *>(HeapReAlloc(GetProcessHeap(), 0, p, bytes / 2));
        ASSERT_NE(p, nullptr) << bytes;
        size_t wrong = 0;
        for (size_t i = 0; i < bytes / 2; ++i)
            wrong += p[i] != static_cast<unsigned char>(i * 7);
        EXPECT_EQ(wrong, 0u) << bytes;
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
    }
    for (const size_t bytes : {SIZE_MAX, SIZE_MAX - huge + 1}) {
        SetLastError(0);
        EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, bytes), nullptr) << bytes;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << bytes;
    }
}

// The alignment of a block of megabytes costs address space, which a limit
// may not leave: then the block is an ordinary one, not a failure.
TEST(System, HeapBlockOfMegabytesUnderAnAddressSpaceLimit)
{
#ifdef GRELT_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory cannot live under RLIMIT_AS";
#else
    constexpr size_t bytes = size_t(7) << 20;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char statm[128] = {};
        const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, statm, sizeof statm - 1) <= 0)
            _exit(2);
        const rlim_t now = static_cast<rlim_t>(strtol(statm, nullptr, 10)) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit = {now + bytes + (1 << 20), now + bytes + (1 << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        auto *p = static_cast<unsigned char *>(HeapAlloc(GetProcessHeap(), 0, bytes));
        if (!p)
            _exit(1);
        p[0] = p[bytes - 1] = 1;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no block; 2: the child could not set its limit";
#endif
}

TEST(System, CloseHandleRefusesWhatIsNoHandle)
{
    int not_an_object = 0;
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(&not_an_object));
}

}  // namespace
