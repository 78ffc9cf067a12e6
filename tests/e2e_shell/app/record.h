// SPDX-License-Identifier: MIT
/* The record the shell tests' bus services keep: one "KEY VALUE" line per
 * event, appended and written out before the service replies, so a caller
 * that waited for the reply finds the record complete.  A service sets
 * `record` to the file's name first and records its pid at start, so a test
 * can end it whatever happens.
 */
#pragma once

#include <glib.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char *record;

static void append(const char *key, const char *value)
{
    int fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        _exit(3);
    char *line = g_strdup_printf("%s %s\n", key, value);
    size_t len = strlen(line);
    if (write(fd, line, len) != (ssize_t)len)
        _exit(3);
    g_free(line);
    close(fd);
}

static void append_pid(void)
{
    char pid[32];
    snprintf(pid, sizeof pid, "%d", (int)getpid());
    append("pid", pid);
}
