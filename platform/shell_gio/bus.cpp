// SPDX-License-Identifier: MIT
// The session bus under the open's deadline.
//
// GIO touches the session bus on every launch, not only to activate an
// application: its launch of a plain Exec entry first gets the bus
// synchronously (to announce the launch), and getting it connects and
// authenticates with no bound.  A bus that accepts connections and never
// answers (a stopped daemon, a stuck proxy) would hold the open for ever.
// So the service gets the bus first, asynchronously and under the deadline;
// GIO's own calls then find it made.  The connecting starts as soon as GIO
// may start threads, and runs while the service looks the application up.
// When the bus does not answer in time, GIO's calls would wait on that same
// unfinished connection, so the open fails instead of launching.
//
// Without a bus to find, GIO would try to start one (dbus-launch) on every
// launch.  The service hides the bus from GIO then, through the variable
// GIO reads first, for the length of the open: the application gets the
// environment the command was given through a launch context, and the
// command's own environment is as it was once the open is over (a program
// the command starts afterwards gets it too).
#include <sys/stat.h>
#include <unistd.h>

#include "service.h"
#include "vorn/debug.h"
#include "vorn/errors.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

constexpr const char *address_variable = "DBUS_SESSION_BUS_ADDRESS";
// An address GIO rejects at once, without a connection or a new bus.
constexpr const char *no_address = "disabled:";


struct connecting {
    bool done;
    GDBusConnection *bus;
    GError *error;
};

void got_bus(GObject *, GAsyncResult *result, gpointer data)
{
    auto *c = static_cast<connecting *>(data);
    c->bus = g_bus_get_finish(result, &c->error);
    c->done = true;
}

gboolean deadline_passed(gpointer data)
{
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

bool run_until(GMainContext *context, const bool &done, gint64 deadline)
{
    g_main_context_push_thread_default(context);
    bool late = false;
    GSource *timer = g_timeout_source_new(static_cast<guint>(ms_until(deadline)));
    g_source_set_callback(timer, deadline_passed, &late, nullptr);
    g_source_attach(timer, context);
    while (!done && !late)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    return done;
}

bool session_bus::reachable()
{
    // Set, even empty: GIO takes it as the address and starts no bus.
    if (g_getenv(address_variable))
        return true;
    // GIO's next place, and its conditions for using it.
    gchar *path = g_build_filename(g_get_user_runtime_dir(), "bus", nullptr);
    struct stat st;
    const bool usable = stat(path, &st) == 0 && st.st_uid == geteuid() && S_ISSOCK(st.st_mode);
    g_free(path);
    return usable;
}

void session_bus::forget()
{
    if (hidden_)
        return;
    original_address_ = g_strdup(g_getenv(address_variable));
    // The context takes a copy of the environment at its first change.
    context_ = g_app_launch_context_new();
    if (original_address_)
        g_app_launch_context_setenv(context_, address_variable, original_address_);
    else
        g_app_launch_context_unsetenv(context_, address_variable);
    g_setenv(address_variable, no_address, TRUE);
    hidden_ = true;
}

void session_bus::start()
{
    if (pending_ || connection_ || hidden_)
        return;
    // The reply comes in a context of our own, so nothing else that GIO
    // has queued runs meanwhile; GIO's worker does the connecting, and the
    // service goes on with its own work until it needs the bus.
    reply_context_ = g_main_context_new();
    g_main_context_push_thread_default(reply_context_);
    pending_ = g_new0(connecting, 1);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, got_bus, pending_);
    g_main_context_pop_thread_default(reply_context_);
}

DWORD session_bus::connect(gint64 deadline)
{
    start();
    if (!pending_)
        return ERROR_SUCCESS;
    auto *c = static_cast<connecting *>(pending_);
    if (!run_until(reply_context_, c->done, deadline)) {
        // The state is left behind: the connection may still complete
        // into it.
        WARN("the session bus did not answer within %lld seconds\n",
             static_cast<long long>(open_bound_us / G_USEC_PER_SEC));
        return ERROR_TIMEOUT;
    }
    return collect();
}

DWORD session_bus::collect()
{
    auto *c = static_cast<connecting *>(pending_);
    pending_ = nullptr;
    g_main_context_unref(reply_context_);
    reply_context_ = nullptr;
    connection_ = c->bus;
    GError *error = c->error;
    g_free(c);
    if (error) {
        const bool timed_out = error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT;
        WARN("cannot use the session bus: %s\n", debugstr_a(error->message));
        g_error_free(error);
        if (timed_out)
            return ERROR_TIMEOUT;
        // GIO would try again, synchronously: keep it from the bus.
        forget();
        return ERROR_SUCCESS;
    }
    // A bus that goes away during the open fails the open; it must not end
    // the command, as it would a program of GIO's making.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    TRACE("connected to the session bus as %s\n", debugstr_a(g_dbus_connection_get_unique_name(connection_)));
    return ERROR_SUCCESS;
}

session_bus::~session_bus()
{
    // A connection the open did not need: taken if it is made, otherwise
    // left to complete into its state, which nobody frees.
    if (pending_) {
        while (g_main_context_iteration(reply_context_, FALSE))
            ;
        if (static_cast<connecting *>(pending_)->done)
            collect();
    }
    if (hidden_) {
        if (original_address_)
            g_setenv(address_variable, original_address_, TRUE);
        else
            g_unsetenv(address_variable);
        g_free(original_address_);
    }
    if (connection_)
        g_object_unref(connection_);
    if (context_)
        g_object_unref(context_);
}

} // namespace shellsvc
