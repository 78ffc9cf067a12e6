// The shell service: opens documents, folders, URIs and prog IDs the way a
// freedesktop desktop does, through GIO.
//
// The static part of ShellExecuteExW has already resolved the request to a
// Unix path (or a URI), split the parameters and checked the working
// directory; this library finds the application and launches it.
//
// Choices that the freedesktop standards leave to us:
// - The parameters go to the application after the arguments its Exec line
//   makes (the file, by the entry's field codes), as literal arguments.  They
//   travel through a copy of the desktop entry whose Exec line carries them
//   quoted, so they must be valid UTF-8 (desktop entries are UTF-8); other
//   bytes fail with ERROR_NO_UNICODE_TRANSLATION rather than being altered.
// - The working directory is the entry's Path when it has one (the
//   application needs it), otherwise the caller's directory.
// - Terminal=true entries run in the terminal emulator GIO picks (the first
//   of gnome-terminal, mate-terminal, xfce4-terminal, tilix, konsole, nxterm,
//   color-xterm, rxvt, dtterm and xterm found along PATH, given the program
//   after -e); without one the open fails with the file-not-found error and
//   GIO's reason in the trace.
// - The application starts in a new session unless the caller asked for no
//   new console, like a program the static part starts.
// - Nothing here waits for the application: no startup notification, no main
//   loop.  A D-Bus activation is written out to the bus before returning and
//   yields no process handle.
#include <fcntl.h>
#include <signal.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vorn/debug.h"
#include "vorn/errors.h"
#include "vorn/shellsvc.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace {

const vorn_shellsvc_host *host;

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
using gstring = std::unique_ptr<char, GFreeDeleter>;
struct GObjectDeleter {
    void operator()(void *p) const { g_object_unref(p); }
};
template <class T> using gobject = std::unique_ptr<T, GObjectDeleter>;
struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
using gerror = std::unique_ptr<GError, GErrorDeleter>;
struct GKeyFileDeleter {
    void operator()(GKeyFile *k) const { g_key_file_unref(k); }
};
using gkeyfile = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

BOOL fail(DWORD error)
{
    host->set_last_error(error);
    return FALSE;
}

// Printable form of a byte string for trace lines: quoted, with control
// characters, quotes, backslashes and non-ASCII bytes escaped.
const char *debugstr_a(const char *s)
{
    if (!s)
        return "(null)";
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, 300> buffer;
    size_t len = 0;
    buffer[len++] = '"';
    for (; *s && len <= 290; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            buffer[len++] = '\\';
            buffer[len++] = static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            buffer[len++] = static_cast<char>(c);
        } else {
            buffer[len++] = '\\';
            buffer[len++] = 'x';
            buffer[len++] = hex[c >> 4];
            buffer[len++] = hex[c & 0xf];
        }
    }
    buffer[len++] = '"';
    if (*s) {
        buffer[len++] = '.';
        buffer[len++] = '.';
        buffer[len++] = '.';
    }
    buffer[len] = 0;
    return __vorn_dbg_copy_or_null(__vorn_dbg_strdup(buffer.data()));
}

DWORD error_from_errno(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD error_from_gerror(const GError *e)
{
    if (e->domain == G_SPAWN_ERROR) {
        switch (e->code) {
        case G_SPAWN_ERROR_NOENT:
            return ERROR_FILE_NOT_FOUND;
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
            return ERROR_NO_ASSOCIATION;
        default:
            // NOT_FOUND, and FAILED, which GIO gives for a missing terminal
            // emulator: a program the launch needs is not there.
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
        TRACE("%s: %s\n", domain ? domain : "GLib", message ? message : "");
    } else {
        WARN("%s: %s\n", domain ? domain : "GLib", message ? message : "");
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
    WARN("%s", text);
}

void take_over_glib_messages()
{
    g_log_set_default_handler(log_handler, nullptr);
    g_log_set_writer_func(log_writer, nullptr, nullptr);
    g_set_printerr_handler(print_handler);
    g_set_print_handler(print_handler);
}

// --- finding the application -----------------------------------------------

bool is_mime_type(const char *prog_id)
{
    return strchr(prog_id, '/') != nullptr;
}

// Why a desktop id named by a prog ID gives no application, for the trace
// and the error: no such entry, or an entry GIO refuses (no usable Exec).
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
            WARN("%s has no Exec line\n", file.get());
            return ERROR_NO_ASSOCIATION;
        }
        WARN("%s is not usable: the program of its Exec line %s is missing\n", file.get(), debugstr_a(exec.get()));
        return ERROR_FILE_NOT_FOUND;
    }
    TRACE("no desktop entry %s\n", desktop_id);
    return ERROR_NO_ASSOCIATION;
}

// The application a prog ID names: a MIME type's default application, or a
// desktop application id with or without ".desktop".
GAppInfo *application_for_prog_id(const char *prog_id, DWORD &error)
{
    if (is_mime_type(prog_id)) {
        GAppInfo *app = g_app_info_get_default_for_type(prog_id, FALSE);
        if (app)
            TRACE("chose %s: default application of the prog ID %s\n", g_app_info_get_id(app), prog_id);
        else
            TRACE("no application for the prog ID %s\n", prog_id);
        error = ERROR_NO_ASSOCIATION;
        return app;
    }
    gstring desktop_id(g_str_has_suffix(prog_id, ".desktop") ? g_strdup(prog_id)
                                                              : g_strconcat(prog_id, ".desktop", nullptr));
    GDesktopAppInfo *info = g_desktop_app_info_new(desktop_id.get());
    if (!info) {
        error = explain_missing_entry(desktop_id.get());
        return nullptr;
    }
    TRACE("chose %s: named by the prog ID %s\n", desktop_id.get(), prog_id);
    return G_APP_INFO(info);
}

GAppInfo *default_application_for_type(const char *type, DWORD &error)
{
    GAppInfo *app = g_app_info_get_default_for_type(type, FALSE);
    if (app)
        TRACE("chose %s: default application of %s\n", g_app_info_get_id(app), type);
    else
        TRACE("no application for %s\n", type);
    error = ERROR_NO_ASSOCIATION;
    return app;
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
    TRACE("%s: content type %s%s\n", debugstr_a(path), type.get(), uncertain ? " (uncertain)" : "");
    return true;
}

// --- launching ---------------------------------------------------------------

struct child_setup_data {
    const char *directory; // chdir here, or null
    bool new_session;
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
    if (setup->directory && chdir(setup->directory) != 0)
        _exit(127);
}

void record_pid(GDesktopAppInfo *, GPid pid, gpointer data)
{
    *static_cast<GPid *>(data) = pid;
}

// A copy of the entry whose Exec line also carries the parameters, quoted by
// the desktop entry rules so that each reaches the application literally.
GDesktopAppInfo *entry_with_parameters(GDesktopAppInfo *info, const char *const *params, DWORD &error)
{
    error = ERROR_NO_ASSOCIATION;
    const char *filename = g_desktop_app_info_get_filename(info);
    gkeyfile keys(g_key_file_new());
    gerror gerr;
    GError *raw = nullptr;
    if (!filename || !g_key_file_load_from_file(keys.get(), filename, G_KEY_FILE_KEEP_TRANSLATIONS, &raw)) {
        gerr.reset(raw);
        WARN("cannot reread %s: %s\n", filename ? filename : "the desktop entry", raw ? raw->message : "no file");
        return nullptr;
    }
    gstring exec(g_key_file_get_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    if (!exec)
        return nullptr;
    GString *line = g_string_new(exec.get());
    for (const char *const *p = params; *p; ++p) {
        if (!g_utf8_validate(*p, -1, nullptr)) {
            WARN("parameter %s is not UTF-8 and cannot go through a desktop entry\n", debugstr_a(*p));
            g_string_free(line, TRUE);
            error = ERROR_NO_UNICODE_TRANSLATION;
            return nullptr;
        }
        g_string_append(line, " \"");
        for (const char *c = *p; *c; ++c) {
            if (*c == '"' || *c == '`' || *c == '$' || *c == '\\')
                g_string_append_c(line, '\\');
            if (*c == '%')
                g_string_append_c(line, '%');
            g_string_append_c(line, *c);
        }
        g_string_append_c(line, '"');
    }
    g_key_file_set_string(keys.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, line->str);
    g_string_free(line, TRUE);
    // The parameters exist only on the command line: no D-Bus activation.
    g_key_file_remove_key(keys.get(), G_KEY_FILE_DESKTOP_GROUP, "DBusActivatable", nullptr);
    GDesktopAppInfo *copy = g_desktop_app_info_new_from_keyfile(keys.get());
    if (!copy)
        error = ERROR_FILE_NOT_FOUND;
    return copy;
}

BOOL launch(GAppInfo *app, const char *uri, const vorn_shellsvc_request *request, HANDLE *process)
{
    GList uris = {const_cast<char *>(uri), nullptr, nullptr};
    if (!G_IS_DESKTOP_APP_INFO(app)) {
        // Not a desktop entry (no other kind exists on Linux today): launch
        // it as GIO can, without a process to hand back.
        GError *raw = nullptr;
        if (!g_app_info_launch_uris(app, &uris, nullptr, &raw)) {
            gerror e(raw);
            WARN("launching %s failed: %s\n", g_app_info_get_id(app), raw->message);
            return fail(error_from_gerror(raw));
        }
        return TRUE;
    }
    auto *info = G_DESKTOP_APP_INFO(app);
    const char *id = g_app_info_get_id(app);
    if (!id)
        id = g_desktop_app_info_get_filename(info);
    if (!id)
        id = "(application)";

    const bool dbus = g_desktop_app_info_get_boolean(info, "DBusActivatable");
    if (!g_app_info_get_commandline(app) && !dbus) {
        WARN("%s has no Exec line\n", id);
        return fail(ERROR_NO_ASSOCIATION);
    }

    gobject<GDesktopAppInfo> with_params;
    if (request->params[0]) {
        DWORD error;
        with_params.reset(entry_with_parameters(info, request->params, error));
        if (!with_params)
            return fail(error);
        info = with_params.get();
    }

    gstring entry_path(g_desktop_app_info_get_string(info, "Path"));
    child_setup_data setup{};
    setup.directory = (entry_path && entry_path.get()[0]) ? nullptr : request->directory;
    setup.new_session = (request->flags & VORN_SHELLSVC_NEW_SESSION) != 0;
    note_ignored_signals(setup.ignored);
    const bool want_process = (request->flags & VORN_SHELLSVC_WANT_PROCESS) != 0;
    // Unreaped only when the caller waits: then the child is ours, and its
    // process handle reaps it.  Otherwise GLib detaches it at once.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | (want_process ? G_SPAWN_DO_NOT_REAP_CHILD : 0));

    TRACE("launching %s with %s%s%s in %s\n", id, debugstr_a(uri), request->params[0] ? " and parameters" : "",
          g_desktop_app_info_get_boolean(info, "Terminal") ? ", in a terminal" : "",
          setup.directory ? debugstr_a(setup.directory) : entry_path ? debugstr_a(entry_path.get()) : "the current directory");

    // GIO hands a D-Bus activation to the bus asynchronously; holding the
    // connection lets us push the message out before the command exits.
    gobject<GDBusConnection> bus;
    if (dbus && !with_params)
        bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));

    GPid pid = 0;
    GError *raw = nullptr;
    if (!g_desktop_app_info_launch_uris_as_manager(info, &uris, nullptr, flags, child_setup, &setup, record_pid,
                                                   &pid, &raw)) {
        gerror e(raw);
        WARN("launching %s failed: %s\n", id, raw ? raw->message : "unknown error");
        return fail(raw ? error_from_gerror(raw) : ERROR_GEN_FAILURE);
    }
    if (bus)
        g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    if (pid <= 0) {
        TRACE("%s was activated without a new process\n", id);
        return TRUE;
    }
    TRACE("%s started as process %d\n", id, static_cast<int>(pid));
    if (want_process) {
        *process = host->process_handle_from_pid(pid);
        if (!*process)
            WARN("no process handle for %d; there is nothing to wait for\n", static_cast<int>(pid));
    }
    return TRUE;
}

BOOL open_path(const vorn_shellsvc_request *request, const char *path, bool directory, HANDLE *process)
{
    DWORD error = ERROR_NO_ASSOCIATION;
    gobject<GAppInfo> app;
    if (request->prog_id) {
        app.reset(application_for_prog_id(request->prog_id, error));
    } else if (directory) {
        TRACE("%s is a folder\n", debugstr_a(path));
        app.reset(default_application_for_type("inode/directory", error));
    } else {
        gstring type;
        if (!content_type_of_file(path, type, error))
            return fail(error);
        app.reset(default_application_for_type(type.get(), error));
    }
    if (!app)
        return fail(error);
    gstring uri(g_filename_to_uri(path, nullptr, nullptr));
    if (!uri)
        return fail(ERROR_INVALID_NAME);
    return launch(app.get(), uri.get(), request, process);
}

BOOL open_uri(const vorn_shellsvc_request *request, HANDLE *process)
{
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
            return open_path(request, path.get(), S_ISDIR(st.st_mode), process);
        }
    }
    DWORD error = ERROR_NO_ASSOCIATION;
    gobject<GAppInfo> app;
    if (request->prog_id) {
        app.reset(application_for_prog_id(request->prog_id, error));
    } else {
        gstring lower(g_ascii_strdown(scheme.get(), -1));
        app.reset(g_app_info_get_default_for_uri_scheme(lower.get()));
        if (app)
            TRACE("chose %s: default handler of x-scheme-handler/%s\n", g_app_info_get_id(app.get()), lower.get());
        else
            TRACE("no handler for x-scheme-handler/%s\n", lower.get());
    }
    if (!app)
        return fail(error);
    return launch(app.get(), uri, request, process);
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
    switch (request->kind) {
    case VORN_SHELLSVC_URI:
        return open_uri(request, process);
    case VORN_SHELLSVC_DIRECTORY:
        return open_path(request, request->target, true, process);
    case VORN_SHELLSVC_FILE:
        return open_path(request, request->target, false, process);
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
}
}
