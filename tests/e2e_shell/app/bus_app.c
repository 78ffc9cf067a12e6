// SPDX-License-Identifier: MIT
/* bus_app: a D-Bus activatable application for the shell tests.
 *
 *   bus_app APP-ID RECORD [MODE]
 *
 * A GApplication that opens files: it takes APP-ID on the session bus (the
 * bus starts it from a .service file whose Exec line names it), and for every
 * file or URI it is asked to open it appends one line to RECORD:
 *
 *   pid 1234           at start, so a test can end it whatever happens
 *   open /tmp/note.txt a local file by its path
 *   open https://x/    anything else by its URI
 *
 * Every line is written before the bus's reply goes out, so a caller that
 * waited for the reply finds the record complete.  MODE makes it fail:
 *   exit    exit with status 1 before taking the name (the bus reports that
 *           the service exited)
 *   vanish  take the name, then exit with status 1 when asked to open,
 *           without replying
 *   hang    take the name, and never answer a request to open
 */
#include <gio/gio.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "record.h"

static const char *mode = "";

static void on_open(GApplication *app, GFile **files, gint n_files, const gchar *hint, gpointer data)
{
    (void)app;
    (void)hint;
    (void)data;
    if (!strcmp(mode, "vanish"))
        _exit(1);
    if (!strcmp(mode, "hang"))
        for (;;)
            pause();
    for (gint i = 0; i < n_files; ++i) {
        char *path = g_file_get_path(files[i]);
        char *text = path ? path : g_file_get_uri(files[i]);
        append("open", text);
        g_free(text);
    }
}

static void on_activate(GApplication *app, gpointer data)
{
    (void)app;
    (void)data;
    append("activate", "-");
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: bus_app APP-ID RECORD [exit|vanish]\n");
        return 2;
    }
    record = argv[2];
    if (argc > 3)
        mode = argv[3];
    append_pid();
    if (!strcmp(mode, "exit"))
        return 1;

    GApplication *app = g_application_new(argv[1], G_APPLICATION_HANDLES_OPEN | G_APPLICATION_IS_SERVICE);
    g_signal_connect(app, "open", G_CALLBACK(on_open), NULL);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    /* A service ends on its own soon after its last request; the tests end
       it earlier by its pid. */
    g_application_set_inactivity_timeout(app, 2000);
    int status = g_application_run(app, 0, NULL);
    g_object_unref(app);
    return status;
}
