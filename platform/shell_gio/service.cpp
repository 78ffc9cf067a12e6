// SPDX-License-Identifier: MIT
// The shell service: opens documents, folders, URIs and prog IDs the way a
// freedesktop desktop does, through GIO.
//
// The static part of ShellExecuteExW has already resolved the request to a
// Unix path (or a URI), split the parameters and checked the working
// directory; this library finds the application and launches it.
//
// Choices that the freedesktop standards leave to us:
// - The parameters go to the application after the arguments its Exec line
//   makes, as literal arguments, with every field code expanded as it is
//   without them.  They travel through a copy of the desktop entry whose
//   Exec line carries them quoted, so they must be valid UTF-8 (desktop
//   entries are UTF-8); other bytes fail with ERROR_NO_UNICODE_TRANSLATION
//   rather than being altered.  An application reached over the bus cannot
//   take parameters, so with parameters the copy runs its Exec line.
// - An entry whose Exec line takes files only (%f, %F or no target field
//   code) cannot take a URI without a local path: that open fails with
//   ERROR_NO_ASSOCIATION instead of starting the application without it.
// - The working directory is the entry's Path when it has one (the
//   application needs it), otherwise the caller's directory.
// - Terminal=true entries run in the terminal emulator GIO picks (the first
//   of gnome-terminal, mate-terminal, xfce4-terminal, tilix, konsole, nxterm,
//   color-xterm, rxvt, dtterm and xterm found along PATH, given the program
//   after -e); without one no application can open the document as the
//   entry asks: the open fails with ERROR_NO_ASSOCIATION and GIO's reason
//   on a warn line.
// - The application starts in a new session unless the caller asked for no
//   new console, like a program the static part starts.
// - A spawned application is not waited for: no startup notification, no
//   main loop.  A D-Bus activatable application on a desktop with a session
//   bus is asked over the bus, and the call waits for the bus's reply, so a
//   service that is missing, fails to start or never answers fails the open.
//   Such an application yields no process handle.
// - Every open ends within 25 seconds (the bus's usual bound for a reply),
//   whatever the bus does: connecting, authenticating and the activation
//   share that deadline (bus.cpp, activation.cpp).  A bus that never answers
//   fails the open with ERROR_TIMEOUT.
// - Before GIO runs, the service makes sure of what GIO would abort the
//   process without (headroom.cpp); what is short fails the open with its
//   reason.
#include <fcntl.h>
#include <signal.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "service.h"
#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/shellsvc.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

const vorn_shellsvc_host *shellsvc::host;

namespace {

using namespace shellsvc;

// One open: the request, the room GIO needs, and the session bus under the
// open's deadline.
// The kernel's hold for an application the caller waits for: made before
// the room for GIO is measured, which it takes from; the handle takes it
// over, or it goes with the open.
struct hold_pair {
    int ends[2] = {-1, -1};
    ~hold_pair() { host->release_hold(ends); }
};

struct opening {
    const vorn_shellsvc_request *request;
    room_for_gio room;
    session_bus bus;
    bool bus_reachable;
    gint64 deadline;
    directory_watches watches;
    hold_pair hold;
};


BOOL fail(DWORD error)
{
    host->set_last_error(error);
    return FALSE;
}

DWORD error_from_errno(int err)
{
    return host->error_from_errno(err);
}

// What a failed launch says.  The launch is of the application's program,
// never of the document: a program (or its interpreter) that is missing is
// ERROR_DLL_NOT_FOUND, "a program or library needed to open" the document,
// never "the file cannot be found", which would name the document.
DWORD error_from_gerror(const GError *e)
{
    if (e->domain == G_SPAWN_ERROR) {
        switch (e->code) {
        case G_SPAWN_ERROR_NOENT:
            return ERROR_DLL_NOT_FOUND;
        case G_SPAWN_ERROR_ACCES:
        case G_SPAWN_ERROR_PERM:
        case G_SPAWN_ERROR_ISDIR:
            return ERROR_ACCESS_DENIED;
        case G_SPAWN_ERROR_NOEXEC:
        case G_SPAWN_ERROR_LIBBAD:
        case G_SPAWN_ERROR_INVAL:
            return ERROR_BAD_EXE_FORMAT;
        case G_SPAWN_ERROR_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case G_SPAWN_ERROR_CHDIR:
            return ERROR_DIRECTORY;
        case G_SPAWN_ERROR_NOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case G_SPAWN_ERROR_NAMETOOLONG:
        case G_SPAWN_ERROR_TOO_BIG:
            return ERROR_FILENAME_EXCED_RANGE;
        case G_SPAWN_ERROR_TXTBUSY:
            return ERROR_SHARING_VIOLATION;
        default:
            return ERROR_GEN_FAILURE;
        }
    }
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
        case G_IO_ERROR_PERMISSION_DENIED:
            return ERROR_ACCESS_DENIED;
        case G_IO_ERROR_NOT_SUPPORTED:
        case G_IO_ERROR_FAILED:
            // FAILED is what GIO gives for an entry that needs a terminal
            // when no terminal emulator is found: nothing can open the
            // document the way the entry asks.
            return ERROR_NO_ASSOCIATION;
        case G_IO_ERROR_TIMED_OUT:
            return ERROR_TIMEOUT;
        default:
            return ERROR_FILE_NOT_FOUND;
        }
    }
    if (e->domain == G_KEY_FILE_ERROR)
        return ERROR_NO_ASSOCIATION;
    return ERROR_GEN_FAILURE;
}

// --- GLib's own messages go to the trace channel, never to stderr ----------

void trace_glib(GLogLevelFlags level, const char *domain, const char *message)
{
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) {
        TRACE("%s: %s\n", debugstr_a(domain ? domain : "GLib"), debugstr_a(message ? message : ""));
    } else {
        WARN("%s: %s\n", debugstr_a(domain ? domain : "GLib"), debugstr_a(message ? message : ""));
    }
}

void log_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    trace_glib(level, domain, message);
}

GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
    const char *domain = nullptr, *message = nullptr;
    for (gsize i = 0; i < n_fields; ++i) {
        if (!strcmp(fields[i].key, "GLIB_DOMAIN") && fields[i].length < 0)
            domain = static_cast<const char *>(fields[i].value);
        else if (!strcmp(fields[i].key, "MESSAGE") && fields[i].length < 0)
            message = static_cast<const char *>(fields[i].value);
    }
    trace_glib(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

void print_handler(const gchar *text)
{
    WARN("%s\n", debugstr_a(text));
}

void take_over_glib_messages()
{
    g_log_set_default_handler(log_handler, nullptr);
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    g_set_printerr_handler(print_handler);
    g_set_print_handler(print_handler);
}

// Waits for the room GIO needs; from then on GIO may start threads, and the
// bus, when there is one, is got while the service finds the application.
DWORD ready_for_gio(opening &o)
{
    if (DWORD short_of = o.room.ready())
        return short_of;
    if (o.bus_reachable)
        o.bus.start();
    return ERROR_SUCCESS;
}

// --- finding the application -----------------------------------------------

bool is_mime_type(const char *prog_id)
{
    return strchr(prog_id, '/') != nullptr;
}

// Why a desktop id named by a prog ID gives no application, for the trace
// and the error: no such entry, or an entry GIO refuses (no usable Exec).
// One whose program is missing is ERROR_DLL_NOT_FOUND, with the program on
// the warn line: the document is there.
DWORD explain_missing_entry(const char *desktop_id)
{
    const char *const *dirs = g_get_system_data_dirs();
    for (int i = -1; i < 0 || dirs[i]; ++i) {
        const char *base = i < 0 ? g_get_user_data_dir() : dirs[i];
        gstring file(g_build_filename(base, "applications", desktop_id, nullptr));
        gkeyfile keys(g_key_file_new());
        if (!g_key_file_load_from_file(keys.get(), file.get(), G_KEY_FILE_NONE, nullptr))
            continue;
        gstring exec(g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
        if (!exec || !exec.get()[0]) {
            WARN("%s has no Exec line\n", debugstr_a(file.get()));
            return ERROR_NO_ASSOCIATION;
        }
        // GIO refuses an entry whose TryExec or Exec program it cannot
        // find along PATH; other refusals (Hidden=true) are no missing
        // program.
        for (const char *key : {"TryExec", G_KEY_FILE_DESKTOP_KEY_EXEC}) {
            gstring line(g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, key, nullptr));
            gchar **argv = nullptr;
            if (!line || !g_shell_parse_argv(line.get(), nullptr, &argv, nullptr))
                continue;
            gstring found(g_find_program_in_path(argv[0]));
            if (!found) {
                WARN("%s is not usable: the program %s of its %s line %s is missing\n", debugstr_a(file.get()),
                     debugstr_a(argv[0]), key, debugstr_a(line.get()));
                g_strfreev(argv);
                return ERROR_DLL_NOT_FOUND;
            }
            g_strfreev(argv);
        }
        WARN("%s is not usable: GIO refuses it\n", debugstr_a(file.get()));
        return ERROR_NO_ASSOCIATION;
    }
    TRACE("no desktop entry %s\n", debugstr_a(desktop_id));
    return ERROR_NO_ASSOCIATION;
}

// The default application of a MIME type or URI scheme type, and the trace
// line that says why.
// A default named for the type whose entry GIO refused (its program is
// missing) is the reason there is none: GIO passes over such an entry in
// silence.
GAppInfo *default_application_for_type(const char *type, DWORD &error)
{
    GAppInfo *app = g_app_info_get_default_for_type(type, FALSE);
    error = ERROR_NO_ASSOCIATION;
    if (!app) {
        TRACE("no application for %s\n", debugstr_a(type));
        gstring listed(listed_default(type));
        if (listed) {
            gobject<GDesktopAppInfo> usable(g_desktop_app_info_new(listed.get()));
            if (!usable)
                error = explain_missing_entry(listed.get());
        }
    } else if (TRACE_ON(shell)) {
        explain_choice(app, type);
    }
    return app;
}

// The application a prog ID names: a MIME type's default application, or a
// desktop application id with or without ".desktop".
GAppInfo *application_for_prog_id(const char *prog_id, DWORD &error)
{
    if (is_mime_type(prog_id))
        return default_application_for_type(prog_id, error);
    gstring desktop_id(g_str_has_suffix(prog_id, ".desktop") ? g_strdup(prog_id)
                                                              : g_strconcat(prog_id, ".desktop", nullptr));
    GDesktopAppInfo *info = g_desktop_app_info_new(desktop_id.get());
    if (!info) {
        error = explain_missing_entry(desktop_id.get());
        return nullptr;
    }
    TRACE("chose %s: named by the prog ID, %s\n", debugstr_a(desktop_id.get()),
          debugstr_a(g_desktop_app_info_get_filename(info)));
    return G_APP_INFO(info);
}

// The content type of an existing file, from its name and its first bytes.
bool content_type_of_file(const char *path, gstring &type, DWORD &error)
{
    std::array<guchar, 4096> sample;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = error_from_errno(errno);
        TRACE("cannot read %s: %s\n", debugstr_a(path), strerror(errno));
        return false;
    }
    ssize_t got;
    do
        got = read(fd, sample.data(), sample.size());
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0)
        got = 0;
    gboolean uncertain = FALSE;
    type.reset(g_content_type_guess(path, sample.data(), static_cast<gsize>(got), &uncertain));
    TRACE("%s: content type %s%s\n", debugstr_a(path), debugstr_a(type.get()), uncertain ? " (uncertain)" : "");
    return true;
}

// --- launching ---------------------------------------------------------------

struct child_setup_data {
    const char *directory; // chdir here, or null
    bool new_session;
    bool new_group;
    // The kernel's hold for the child to arm first of all; -1: none.
    int hold[2];
    // Signals ignored in the command when it launched: GLib's spawn sets
    // every signal back to its default in the child, which would undo what
    // the command's parent asked for (a nohup's ignored SIGHUP).
    sigset_t ignored;
};

void note_ignored_signals(sigset_t &ignored)
{
    sigemptyset(&ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaddset(&ignored, sig);
    }
}

// Runs in the child between fork and exec: only system calls.
void child_setup(gpointer data)
{
    const auto *setup = static_cast<const child_setup_data *>(data);
    host->child_arm_hold(setup->hold);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&setup->ignored, sig) == 1)
            sigaction(sig, &ignore, nullptr);
    // Then what the command changed for itself goes back to what it
    // inherited (SIGPIPE, SIGINT and the mask).
    host->child_restore_signals();
    if (setup->new_session)
        setsid();
    else if (setup->new_group)
        setpgid(0, 0);
    if (setup->directory && chdir(setup->directory) != 0)
        _exit(127);
}

void record_pid(GDesktopAppInfo *, GPid pid, gpointer data)
{
    *static_cast<GPid *>(data) = pid;
}

// Appends `text` as one argument of an Exec line: in double quotes, with the
// characters that are special there escaped and every '%' doubled, so that
// neither the field codes nor the quoting rules change it.
void append_quoted(GString *line, const char *text)
{
    g_string_append_c(line, '"');
    for (const char *c = text; *c; ++c) {
        if (*c == '"' || *c == '`' || *c == '$' || *c == '\\')
            g_string_append_c(line, '\\');
        if (*c == '%')
            g_string_append_c(line, '%');
        g_string_append_c(line, *c);
    }
    g_string_append_c(line, '"');
}

// The Exec line of a copy that carries the parameters.  The copy is no file,
// so %k is spelled out as the original entry's file; a line without a target
// field code gets the %f that GIO would add at its end; then come the
// parameters.  So the application receives exactly what it would without
// them, and the parameters behind.
GString *exec_with_parameters(const char *exec, const char *entry_file, const char *const *params, DWORD &error)
{
    GString *line = g_string_new(nullptr);
    bool has_target = false;
    for (const char *c = exec; *c; ++c) {
        if (*c != '%' || !c[1]) {
            g_string_append_c(line, *c);
            continue;
        }
        ++c;
        if (*c == 'k') {
            if (entry_file)
                append_quoted(line, entry_file);
            continue;
        }
        if (strchr("fFuU", *c))
            has_target = true;
        g_string_append_c(line, '%');
        g_string_append_c(line, *c);
    }
    if (!has_target)
        g_string_append(line, " %f");
    if (entry_file && strstr(exec, "%k") && !g_utf8_validate(entry_file, -1, nullptr)) {
        WARN("the entry's file %s is not UTF-8 and cannot go through a desktop entry\n", debugstr_a(entry_file));
        error = ERROR_NO_UNICODE_TRANSLATION;
        g_string_free(line, TRUE);
        return nullptr;
    }
    for (const char *const *p = params; *p; ++p) {
        if (!g_utf8_validate(*p, -1, nullptr)) {
            WARN("parameter %s is not UTF-8 and cannot go through a desktop entry\n", debugstr_a(*p));
            error = ERROR_NO_UNICODE_TRANSLATION;
            g_string_free(line, TRUE);
            return nullptr;
        }
        g_string_append_c(line, ' ');
        append_quoted(line, *p);
    }
    return line;
}

// A copy of the entry whose Exec line also carries the parameters.
GDesktopAppInfo *entry_with_parameters(GDesktopAppInfo *info, const char *const *params, DWORD &error)
{
    error = ERROR_NO_ASSOCIATION;
    const char *filename = g_desktop_app_info_get_filename(info);
    gkeyfile keys(g_key_file_new());
    GError *raw = nullptr;
    if (!filename || !g_key_file_load_from_file(keys.get(), filename, G_KEY_FILE_KEEP_TRANSLATIONS, &raw)) {
        gerror gerr(raw);
        WARN("cannot reread %s: %s\n", filename ? debugstr_a(filename) : "the desktop entry",
             raw ? debugstr_a(raw->message) : "no file");
        return nullptr;
    }
    gstring exec(g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    if (!exec)
        return nullptr;
    GString *line = exec_with_parameters(exec.get(), filename, params, error);
    if (!line)
        return nullptr;
    g_key_file_set_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, line->str);
    g_string_free(line, TRUE);
    // The parameters exist only on the command line: no D-Bus activation.
    g_key_file_remove_key(keys.get(), G_KEY_FILE_DESKTOP_GROUP, "DBusActivatable", nullptr);
    GDesktopAppInfo *copy = g_desktop_app_info_new_from_keyfile(keys.get());
    if (!copy) {
        // GIO refuses an entry whose program it cannot find; the entry read
        // a moment ago, so the program has gone since.
        WARN("%s is not usable: the program of its Exec line %s is missing\n", debugstr_a(filename),
             debugstr_a(exec.get()));
        error = ERROR_DLL_NOT_FOUND;
    }
    return copy;
}

// --- launching ---------------------------------------------------------------

// A URI reaches an entry that takes files only as a local path; one that has
// none cannot reach it, and GIO would start the application without it.
// `local`: the URI names a local file, which every entry takes.
bool takes_target(GAppInfo *app, const char *uri, bool local, const char *id)
{
    if (local || g_app_info_supports_uris(app))
        return true;
    gobject<GFile> file(g_file_new_for_uri(uri));
    gstring path(g_file_get_path(file.get()));
    if (path)
        return true;
    WARN("%s takes only files, and %s is none\n", debugstr_a(id), debugstr_a(uri));
    return false;
}

// The three launches share one name, which their trace lines carry.
//
// An application that is not a desktop entry (no other kind exists on Linux
// today): launched as GIO can, without a process to hand back.
BOOL launch(GAppInfo *app, GList *uris, opening &o)
{
    GError *raw = nullptr;
    if (!g_app_info_launch_uris(app, uris, o.bus.launch_context(), &raw)) {
        gerror e(raw);
        WARN("launching %s failed: %s\n", debugstr_a(g_app_info_get_id(app)), debugstr_a(raw->message));
        return fail(error_from_gerror(raw));
    }
    return TRUE;
}

// Runs the Exec line of the entry `info` (the one with the request's
// parameters when it has some) for `uris`, placed and held as the request
// asks; `*process` is the application when the caller wants it.
BOOL launch(GDesktopAppInfo *info, GList *uris, const char *id, opening &o, HANDLE *process)
{
    const vorn_shellsvc_request *request = o.request;
    const char *uri = static_cast<const char *>(uris->data);
    gstring entry_path(g_desktop_app_info_get_string(info, "Path"));
    child_setup_data setup{};
    setup.directory = (entry_path && entry_path.get()[0]) ? nullptr : request->directory;
    setup.new_session = (request->flags & VORN_SHELLSVC_NEW_SESSION) != 0;
    setup.new_group = (request->flags & VORN_SHELLSVC_NEW_GROUP) != 0;
    note_ignored_signals(setup.ignored);
    const bool want_process = (request->flags & VORN_SHELLSVC_WANT_PROCESS) != 0;
    // A caller that waits holds the application from before its exec: should
    // the caller die at any moment, the application dies with it.
    setup.hold[0] = o.hold.ends[0];
    setup.hold[1] = o.hold.ends[1];
    // Always one fork, and the application is our child.  Asked to reap it,
    // GLib would detach it instead, through an intermediate child that
    // forks the application and exits: a second fork of this whole process,
    // GIO's libraries and all, which the open waits for.  Unreaped, the
    // child is the caller's like every program the layer starts: its
    // process handle reaps it when the caller waits, and one nobody waits
    // for is left, as on the layer's other roads, to be reaped when the
    // caller ends.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);

    TRACE("launching %s with %s%s%s in %s\n", debugstr_a(id), debugstr_a(uri),
          request->params[0] ? " and parameters" : "",
          g_desktop_app_info_get_boolean(info, "Terminal") ? ", in a terminal" : "",
          setup.directory ? debugstr_a(setup.directory)
          : entry_path    ? debugstr_a(entry_path.get())
                          : "the current directory");

    GPid pid = 0;
    GError *raw = nullptr;
    if (!g_desktop_app_info_launch_uris_as_manager(info, uris, o.bus.launch_context(), flags, child_setup, &setup,
                                                   record_pid, &pid, &raw)) {
        gerror e(raw);
        WARN("launching %s failed: %s\n", debugstr_a(id), raw ? debugstr_a(raw->message) : "unknown error");
        if (raw && raw->domain == G_SPAWN_ERROR && raw->code == G_SPAWN_ERROR_NOENT)
            WARN("the program %s of %s, or its interpreter, is missing\n",
                 debugstr_a(g_app_info_get_executable(G_APP_INFO(info))), debugstr_a(id));
        return fail(raw ? error_from_gerror(raw) : ERROR_GEN_FAILURE);
    }
    if (pid <= 0) {
        TRACE("%s was started without a process of ours\n", debugstr_a(id));
        return TRUE;
    }
    TRACE("%s started as process %d\n", debugstr_a(id), static_cast<int>(pid));
    if (want_process) {
        *process = host->process_handle_from_held_pid(pid, o.hold.ends);
        if (!*process)
            WARN("no process handle for %d; there is nothing to wait for\n", static_cast<int>(pid));
    }
    return TRUE;
}

// Opens `uri` in `app`: over the bus for an entry activated there, else by
// its Exec line (or as GIO launches an application of another kind).
BOOL launch(GAppInfo *app, const char *uri, bool local, opening &o, HANDLE *process)
{
    const vorn_shellsvc_request *request = o.request;
    GList uris = {const_cast<char *>(uri), nullptr, nullptr};
    // GIO has read the associations: for a caller that ends, its watches
    // can go now, while the bus is got and the application starts.
    o.watches.end_new();
    // GIO's launch gets the bus whatever the entry: made here first, under
    // the deadline, it is made when GIO asks.
    if (o.bus_reachable && !o.bus.connection()) {
        if (DWORD error = o.bus.connect(o.deadline))
            return fail(error);
    }
    if (!G_IS_DESKTOP_APP_INFO(app))
        return launch(app, &uris, o);
    auto *info = G_DESKTOP_APP_INFO(app);
    const char *app_id = g_app_info_get_id(app);
    const char *id = app_id ? app_id : g_desktop_app_info_get_filename(info);
    if (!id)
        id = "(application)";

    const bool dbus = is_bus_activatable(info, app_id);
    if (!g_app_info_get_commandline(app) && !dbus) {
        WARN("%s has no Exec line\n", debugstr_a(id));
        return fail(ERROR_NO_ASSOCIATION);
    }

    // Over the bus when there is one; the application then needs no Exec
    // line of ours.  Without a bus, the Exec line as for any entry.
    if (dbus && !request->params[0]) {
        if (o.bus.connection()) {
            TRACE("asking %s over the bus to open %s\n", debugstr_a(id), debugstr_a(uri));
            if (DWORD error = activate(app, &uris, id, o.deadline))
                return fail(error);
            return TRUE;
        }
        TRACE("no session bus for %s: running its Exec line\n", debugstr_a(id));
    }
    if (!takes_target(app, uri, local, id))
        return fail(ERROR_NO_ASSOCIATION);

    gobject<GDesktopAppInfo> with_params;
    if (request->params[0]) {
        DWORD error;
        with_params.reset(entry_with_parameters(info, request->params, error));
        if (!with_params)
            return fail(error);
        info = with_params.get();
    }
    return launch(info, &uris, id, o, process);
}

BOOL open_path(opening &o, const char *path, bool directory, HANDLE *process)
{
    const vorn_shellsvc_request *request = o.request;
    DWORD error = ERROR_NO_ASSOCIATION;
    gobject<GAppInfo> app;
    gstring type;
    // The content type needs no thread of GIO's: it is read while the
    // room for them is being made.  A shortage of room comes first.
    const bool typed = request->prog_id || directory || content_type_of_file(path, type, error);
    if (DWORD short_of = ready_for_gio(o))
        return fail(short_of);
    if (!typed)
        return fail(error);
    if (request->prog_id) {
        app.reset(application_for_prog_id(request->prog_id, error));
    } else if (directory) {
        TRACE("%s is a folder\n", debugstr_a(path));
        app.reset(default_application_for_type("inode/directory", error));
    } else {
        app.reset(default_application_for_type(type.get(), error));
    }
    if (!app)
        return fail(error);
    gstring uri(g_filename_to_uri(path, nullptr, nullptr));
    if (!uri)
        return fail(ERROR_INVALID_NAME);
    return launch(app.get(), uri.get(), true, o, process);
}

BOOL open_uri(opening &o, HANDLE *process)
{
    const vorn_shellsvc_request *request = o.request;
    const char *uri = request->target;
    gstring scheme(g_uri_parse_scheme(uri));
    if (!scheme) {
        TRACE("%s is no URI\n", debugstr_a(uri));
        return fail(ERROR_FILE_NOT_FOUND);
    }
    if (!g_ascii_strcasecmp(scheme.get(), "file")) {
        // A local file named as a URI is a file like any other.
        gstring path(g_filename_from_uri(uri, nullptr, nullptr));
        if (path) {
            struct stat st;
            if (stat(path.get(), &st) != 0)
                return fail(error_from_errno(errno));
            return open_path(o, path.get(), S_ISDIR(st.st_mode), process);
        }
    }
    if (DWORD short_of = ready_for_gio(o))
        return fail(short_of);
    DWORD error = ERROR_NO_ASSOCIATION;
    gobject<GAppInfo> app;
    if (request->prog_id) {
        app.reset(application_for_prog_id(request->prog_id, error));
    } else {
        gstring lower(g_ascii_strdown(scheme.get(), -1));
        gstring type(g_strconcat("x-scheme-handler/", lower.get(), nullptr));
        app.reset(default_application_for_type(type.get(), error));
    }
    if (!app)
        return fail(error);
    return launch(app.get(), uri, false, o, process);
}

// Shows the file in the desktop's file manager; without one, opens the
// folder that holds it, as explorer does for a folder.
BOOL select_path(opening &o, HANDLE *process)
{
    if (DWORD short_of = ready_for_gio(o))
        return fail(short_of);
    switch (show_in_file_manager(o.bus, o.bus_reachable, o.request->target, o.deadline)) {
    case file_manager_result::shown:
        return TRUE;
    case file_manager_result::timed_out:
        return fail(ERROR_TIMEOUT);
    case file_manager_result::none:
        break;
    }
    gstring folder(g_path_get_dirname(o.request->target));
    TRACE("opening the folder %s instead\n", debugstr_a(folder.get()));
    return open_path(o, folder.get(), true, process);
}

} // namespace

// The entry points of the trace facility, as the library's own trace
// statements call them: through the command's.
extern "C" {
unsigned char __vorn_dbg_get_channel_flags(__vorn_debug_channel *channel)
{
    return host ? host->dbg_get_channel_flags(channel) : 0;
}
int __vorn_dbg_header(enum __vorn_debug_class cls, __vorn_debug_channel *channel, const char *function)
{
    return host ? host->dbg_header(cls, channel, function) : -1;
}
int __vorn_dbg_output(const char *str)
{
    return host ? host->dbg_output(str) : 0;
}
const char *__vorn_dbg_strdup(const char *str)
{
    return host ? host->dbg_strdup(str) : nullptr;
}

__attribute__((visibility("default"))) BOOL vorn_shellsvc_open(const vorn_shellsvc_host *caller,
                                                              const vorn_shellsvc_request *request,
                                                              HANDLE *process)
{
    if (!caller || caller->version != VORN_SHELLSVC_VERSION || caller->size < sizeof(vorn_shellsvc_host))
        return FALSE;
    static gsize initialised;
    if (g_once_init_enter(&initialised)) {
        host = caller;
        take_over_glib_messages();
        g_once_init_leave(&initialised, 1);
    }
    *process = nullptr;
    if (!request || request->size < sizeof(vorn_shellsvc_request) || !request->target || !request->params)
        return fail(ERROR_INVALID_PARAMETER);
    if (request->kind != VORN_SHELLSVC_URI && request->kind != VORN_SHELLSVC_DIRECTORY &&
        request->kind != VORN_SHELLSVC_FILE && request->kind != VORN_SHELLSVC_SELECT)
        return fail(ERROR_INVALID_PARAMETER);

    // Before GIO does anything: whether it will find a bus, and room for
    // all it will need.
    opening o{request, {}, {}, session_bus::reachable(), g_get_monotonic_time() + open_bound_us, {}, {}};
    if (request->flags & VORN_SHELLSVC_CALLER_ENDS)
        o.watches.note_existing();
    // Without a pair (no descriptor left) the caller's job holds the
    // application as it can, and the room for GIO tells what is short.
    if ((request->flags & VORN_SHELLSVC_WANT_PROCESS) && pipe2(o.hold.ends, O_CLOEXEC) != 0)
        o.hold.ends[0] = o.hold.ends[1] = -1;
    if (DWORD error = o.room.start(o.bus_reachable))
        return fail(error);
    if (!o.bus_reachable)
        o.bus.forget();
    switch (request->kind) {
    case VORN_SHELLSVC_URI:
        return open_uri(o, process);
    case VORN_SHELLSVC_DIRECTORY:
        return open_path(o, request->target, true, process);
    case VORN_SHELLSVC_SELECT:
        return select_path(o, process);
    default:
        return open_path(o, request->target, false, process);
    }
}
}
