// SPDX-License-Identifier: MIT
// D-Bus activation: asking a D-Bus-activatable application over the session
// bus to open a target, and waiting, under the open's deadline, for the
// bus's reply, so that an activation that fails is the open's failure.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstring>

#include "service.h"
#include "vorn/debug.h"
#include "vorn/errors.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

// What GIO's D-Bus launch reported.  Owned by the launch until it has
// completed, so one that never completes (no reply within the bound) is
// left behind rather than freed under it.
struct activation {
    bool done;
    GError *error;
};

void activation_done(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *a = static_cast<activation *>(data);
    g_app_info_launch_uris_finish(G_APP_INFO(source), result, &a->error);
    a->done = true;
}

} // namespace

// Whether GIO reaches this entry over the bus: DBusActivatable, and an id
// that is a well-known bus name.
bool is_bus_activatable(GDesktopAppInfo *info, const char *id)
{
    if (!g_desktop_app_info_get_boolean(info, "DBusActivatable") || !id)
        return false;
    gstring name(g_str_has_suffix(id, ".desktop") ? g_strndup(id, strlen(id) - strlen(".desktop")) : g_strdup(id));
    return g_dbus_is_name(name.get()) && !g_dbus_is_unique_name(name.get());
}

// Asks the application over the bus to open `uris` and waits, iterating a
// main context of its own, until the bus has replied or the open's deadline
// has passed.  GIO's synchronous launch only sends the request: the command
// would leave before the bus has started the application, and a failure
// would never be seen.  ERROR_SUCCESS once the application has the
// request; ERROR_DDE_FAIL when it did not take it: the bus could not start
// it, it refused, or no reply came in time.  The application is associated
// all the same, so "no application is associated" would be untrue.
DWORD activate(GAppInfo *app, GList *uris, const char *id, gint64 deadline)
{
    GMainContext *context = g_main_context_new();
    auto *a = g_new0(activation, 1);
    // The reply comes in `context`, which is the thread's default while the
    // request is made.
    g_main_context_push_thread_default(context);
    g_app_info_launch_uris_async(app, uris, nullptr, nullptr, activation_done, a);
    g_main_context_pop_thread_default(context);
    if (!run_until(context, a->done, deadline)) {
        // The reply may still come; it would land in a context nobody runs.
        WARN("%s did not answer over the bus within %lld seconds\n", debugstr_a(id),
             static_cast<long long>(open_bound_us / G_USEC_PER_SEC));
        return ERROR_DDE_FAIL;
    }
    g_main_context_unref(context);
    gerror error(a->error);
    g_free(a);
    if (error) {
        WARN("activating %s over the bus failed: %s\n", debugstr_a(id), debugstr_a(error->message));
        return ERROR_DDE_FAIL;
    }
    TRACE("%s was activated without a new process\n", debugstr_a(id));
    return ERROR_SUCCESS;
}

} // namespace shellsvc
