// SPDX-License-Identifier: MIT
// Test support: checks of what an ordinary user meets (a file it may not
// read, a priority it may not take), made in a child process, which as root
// first becomes the user nobody (or a user of the check's own) for good.
//
//   unprivileged::Verdict v = unprivileged::in_child([&] {
//       if (std::string why = unprivileged::become_nobody({tmp.path()}, {GRELT_BIN_DIR "/probe"}); !why.empty())
//           return unprivileged::Verdict::cannot_check(why);
//       ...
//       return ok ? unprivileged::Verdict{} : unprivileged::Verdict::failed("what went wrong");
//   });
//   if (v.kind == unprivileged::Verdict::cannot) GTEST_SKIP() << v.text;
//   EXPECT_EQ(v.kind, unprivileged::Verdict::passed) << v.text;
//
// A check that cannot be made says why and is skipped, loudly; it never
// passes on a weaker check.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace unprivileged {

struct Verdict {
    enum Kind : char { passed = 'P', failed = 'F', cannot = 'C' };
    Kind kind = passed;
    std::string text;

    static Verdict fail(std::string why) { return {failed, std::move(why)}; }
    static Verdict cannot_check(std::string why) { return {cannot, std::move(why)}; }
};

// Runs `check` in a child process and returns what it found.  The child
// sends its verdict through a pipe and ends with _exit, so nothing of the
// test program runs twice; a child that dies gives a failure.
inline Verdict in_child(const std::function<Verdict()> &check)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return Verdict::fail(std::string("pipe: ") + strerror(errno));
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return Verdict::fail(std::string("fork: ") + strerror(errno));
    }
    if (pid == 0) {
        close(p[0]);
        Verdict v = check();
        std::string message = static_cast<char>(v.kind) + v.text;
        for (size_t done = 0; done < message.size();) {
            ssize_t n = write(p[1], message.data() + done, message.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(p[1]);
    std::string message;
    char buf[4096];
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        message.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty())
        return Verdict::fail("the check's process ended with status " + std::to_string(status) +
                             " before it gave a verdict");
    const char kind = message[0];
    if (kind != Verdict::passed && kind != Verdict::failed && kind != Verdict::cannot)
        return Verdict::fail("the check's process gave no verdict");
    return {static_cast<Verdict::Kind>(kind), message.substr(1)};
}

// For a child running as root: gives every file under each of `give` to
// the user `uid` (group `gid`), then becomes that user for good (no
// supplementary groups, real, effective and saved ids all the user's, no
// way back) and makes sure the user can read each of `reach` (and run it
// where it is an executable file, search it where it is a directory).
// Returns what stood in the way, or "" once this process is the user.
inline std::string become_user(uid_t uid, gid_t gid, const std::vector<std::string> &give,
                               const std::vector<std::string> &reach)
{
    static uid_t give_uid;
    static gid_t give_gid;
    give_uid = uid;
    give_gid = gid;
    for (const std::string &tree : give) {
        int failed = nftw(
            tree.c_str(),
            [](const char *p, const struct stat *, int, FTW *) { return lchown(p, give_uid, give_gid) == 0 ? 0 : 1; },
            16, FTW_PHYS);
        if (failed)
            return "cannot give " + tree + " to user " + std::to_string(uid) + ": " + strerror(errno);
    }
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return "cannot become user " + std::to_string(uid) + ": " + strerror(errno);
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || setresuid(0, 0, 0) == 0)
        return "still able to become root again after becoming user " + std::to_string(uid);
    for (const std::string &path : reach) {
        struct stat st {};
        int mode = R_OK;
        if (stat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0111))))
            mode |= X_OK;
        if (access(path.c_str(), mode) != 0)
            return "user " + std::to_string(uid) + " cannot reach " + path + " (" + strerror(errno) +
                   "): build and run the tests in a tree every user may read";
    }
    return "";
}

// become_user for the user nobody.
inline std::string become_nobody(const std::vector<std::string> &give, const std::vector<std::string> &reach)
{
    const passwd *pw = getpwnam("nobody");
    if (!pw)
        return "this machine has no user nobody to check as";
    return become_user(pw->pw_uid, pw->pw_gid, give, reach);
}

// A user and group id that neither the user nor the group database knows
// and that no process on the machine runs as, for a check whose limits
// count every task of the user (RLIMIT_NPROC): as nobody, any other check
// running as nobody at the same time would take from the same count.
// Returns 0 when none is free in the range searched.
inline uid_t unused_id()
{
    for (uid_t id = 64999; id > 60000; --id) {
        if (getpwuid(id) || getgrgid(static_cast<gid_t>(id)))
            continue;
        bool running = false;
        if (DIR *proc = opendir("/proc")) {
            while (const dirent *e = readdir(proc)) {
                struct stat st {};
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && fstatat(dirfd(proc), e->d_name, &st, 0) == 0 &&
                    st.st_uid == id) {
                    running = true;
                    break;
                }
            }
            closedir(proc);
        }
        if (!running)
            return id;
    }
    return 0;
}

} // namespace unprivileged
