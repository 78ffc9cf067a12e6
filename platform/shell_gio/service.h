// SPDX-License-Identifier: MIT
// What the pieces of the shell service library share: the command's table
// of callbacks, owners for GLib's objects, the room GIO needs before it
// starts, the session bus under the open's deadline, D-Bus activation and
// the trace of why an application was chosen.  Private to the library.
#pragma once

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sys/types.h>

#include <array>
#include <memory>

#include "vorn/errors.h"
#include "vorn/shellsvc.h"
#include "vorn/types.h"

namespace shellsvc {

// The table the command handed over at its first call.
extern const vorn_shellsvc_host *host;

// Owners that give GLib's objects back with the call that frees each kind.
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

// Every open ends within this bound whatever the session bus does: the
// bus's usual bound for a reply.
constexpr gint64 open_bound_us = 25 * G_USEC_PER_SEC;

// Every wait of an open is bounded by the one deadline of that open
// (g_get_monotonic_time), never by a fresh bound of its own: these two are
// the only ways the service waits.
//
// The milliseconds left until `deadline`, never below 0.
inline gint64 ms_until(gint64 deadline)
{
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    return left_ms > 0 ? left_ms : 0;
}
// Runs `context`, as this thread's default context meanwhile, until `done`
// is set by what runs there or `deadline` has passed.  True when done.
bool run_until(GMainContext *context, const bool &done, gint64 deadline);

// --- headroom.cpp ----------------------------------------------------------

// Makes sure GIO will find what it aborts the process without: free
// descriptors for its wake-up pipes, its sockets and the spawn's report
// pipes, memory, and its worker threads.  `bus`: the open will talk to a
// session bus, which needs more of each.
class room_for_gio {
public:
    static constexpr int most_threads = 4;

    // Tries the descriptors and the memory, and starts the trial threads.
    // ERROR_SUCCESS, or the error that says what is short
    // (ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY).
    DWORD start(bool bus);

    // Waits for the trial threads; to be called before anything in GIO
    // that may start a thread.  ERROR_SUCCESS, or the error that says why
    // GIO could not start its threads.
    DWORD ready();

    room_for_gio() = default;
    room_for_gio(const room_for_gio &) = delete;
    room_for_gio &operator=(const room_for_gio &) = delete;
    ~room_for_gio() { ready(); }

private:
    std::array<pid_t, most_threads> tasks_{};
    int started_ = 0;
    void *stacks_ = nullptr;
    DWORD thread_error_ = ERROR_SUCCESS;
};

// --- bus.cpp ---------------------------------------------------------------

// The session bus as this open sees it, decided before GIO runs.
class session_bus {
public:
    // Whether GIO could find a session bus at all: DBUS_SESSION_BUS_ADDRESS
    // is set, or $XDG_RUNTIME_DIR/bus is this user's socket.  Without one,
    // GIO would try to start a bus of its own (dbus-launch) on every launch;
    // forget() keeps it from that.
    static bool reachable();

    // Connects and authenticates under `deadline` (g_get_monotonic_time).
    // ERROR_SUCCESS with connection() set; ERROR_SUCCESS without one when
    // the bus cannot be used (GIO is then kept from retrying it); or
    // ERROR_TIMEOUT when the bus did not answer in time, in which case
    // nothing may touch the bus again: GIO's own calls would wait for ever.
    DWORD connect(gint64 deadline);

    // Starts connecting, for connect() to finish; to be called once GIO may
    // start threads.
    void start();

    // Hides the bus from GIO until this object goes, so it neither
    // connects nor starts one.  The applications still get the environment
    // the command was given: see launch_context().
    void forget();

    GDBusConnection *connection() const { return connection_; }

    // A launch context whose environment is the command's own, as it was
    // before forget(); null when nothing was hidden (GIO then takes the
    // process's environment, which is the same).
    GAppLaunchContext *launch_context() const { return context_; }

    session_bus() = default;
    session_bus(const session_bus &) = delete;
    session_bus &operator=(const session_bus &) = delete;
    ~session_bus();

private:
    GDBusConnection *connection_ = nullptr;
    GAppLaunchContext *context_ = nullptr;
    bool hidden_ = false;
    void *pending_ = nullptr;           // the state of a connecting not yet collected
    GMainContext *reply_context_ = nullptr; // where its reply comes
    DWORD collect();
    gchar *original_address_ = nullptr; // what forget() replaced; null when unset
};

// --- watches.cpp -------------------------------------------------------------

// GIO's watches on the application directories, made during one open, for
// a caller that ends after it: ending them early, and leaving their
// instances to a keeper that ends after the caller, keeps the caller's end
// from waiting for the kernel to end them.
class directory_watches {
public:
    using descriptors = std::array<int, 64>;

    // Notes the descriptors there are before GIO runs.
    void note_existing();
    // Ends the watches of every inotify instance opened since and leaves the
    // instances to a keeper; nothing unless note_existing() could list
    // them.  Once GIO has found the application.
    void end_new();

private:
    bool noted_ = false;
    descriptors existing_{};
    size_t count_ = 0;
};

// --- activation.cpp --------------------------------------------------------

// Whether GIO reaches this entry over the bus: DBusActivatable, and an id
// that is a well-known bus name.
bool is_bus_activatable(GDesktopAppInfo *info, const char *id);

// Asks the application `id` over the bus to open `uris` and waits for the
// bus's reply until `deadline` (g_get_monotonic_time).  ERROR_SUCCESS, or
// the error that fails the open.
DWORD activate(GAppInfo *app, GList *uris, const char *id, gint64 deadline);

// --- file_manager.cpp ------------------------------------------------------

enum class file_manager_result { shown, none, timed_out };

// Asks the desktop's file manager over the session bus to show `path`
// selected, connecting and waiting until `deadline` at most.  `none`: no
// bus, or no file manager that takes the request.
file_manager_result show_in_file_manager(session_bus &bus, bool bus_reachable, const char *path, gint64 deadline);

// --- why.cpp -----------------------------------------------------------------

// Traces which rule chose `app` for `type`; for the trace path only.
void explain_choice(GAppInfo *app, const char *type);

// The application the association lists name first as the default of
// `type` itself, usable or not, or null (why.cpp).
gchar *listed_default(const char *type);

} // namespace shellsvc
