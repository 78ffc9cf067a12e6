// SPDX-License-Identifier: MIT
// Showing a file selected in the desktop's file manager: the freedesktop
// file-manager interface on the session bus, asked under the open's
// deadline.
#include <unistd.h>

#include "service.h"
#include "vorn/debug.h"
#include "vorn/errors.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

constexpr const char *manager_name = "org.freedesktop.FileManager1";
constexpr const char *manager_path = "/org/freedesktop/FileManager1";

// The id the file manager completes when its window shows, so the desktop
// can give it the focus: the one this command was started with, when a
// launcher gave it one, else one of our own in the startup-notification
// form (<unique>_TIME<timestamp>).
gchar *startup_id()
{
    for (const char *variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char *given = g_getenv(variable);
        if (given && given[0] && g_utf8_validate(given, -1, nullptr))
            return g_strdup(given);
    }
    static int sequence;
    return g_strdup_printf("grelt-%d-%s-explorer-%d_TIME%lld", static_cast<int>(getpid()), g_get_host_name(),
                           ++sequence, static_cast<long long>(g_get_monotonic_time() / 1000));
}

bool is_timeout(const GError *e)
{
    return (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) ||
           (e->domain == G_DBUS_ERROR &&
            (e->code == G_DBUS_ERROR_NO_REPLY || e->code == G_DBUS_ERROR_TIMEOUT || e->code == G_DBUS_ERROR_TIMED_OUT));
}

} // namespace

file_manager_result show_in_file_manager(session_bus &bus, bool bus_reachable, const char *path, gint64 deadline)
{
    if (!bus_reachable) {
        TRACE("no session bus: no file manager to show %s\n", debugstr_a(path));
        return file_manager_result::none;
    }
    if (bus.connect(deadline))
        return file_manager_result::timed_out;
    GDBusConnection *connection = bus.connection();
    if (!connection)
        return file_manager_result::none;
    gstring uri(g_filename_to_uri(path, nullptr, nullptr));
    if (!uri) {
        WARN("%s has no URI\n", debugstr_a(path));
        return file_manager_result::none;
    }
    gstring id(startup_id());
    const char *uris[] = {uri.get(), nullptr};
    const gint64 left_ms = ms_until(deadline);
    TRACE("asking the file manager to show %s, startup id %s\n", debugstr_a(uri.get()), debugstr_a(id.get()));
    GError *raw = nullptr;
    // The bus starts a file manager that is not running yet, as any
    // activatable service.
    GVariant *reply = g_dbus_connection_call_sync(
        connection, manager_name, manager_path, manager_name, "ShowItems", g_variant_new("(^ass)", uris, id.get()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left_ms > 1 ? left_ms : 1), nullptr, &raw);
    if (reply) {
        g_variant_unref(reply);
        TRACE("the file manager shows %s\n", debugstr_a(uri.get()));
        return file_manager_result::shown;
    }
    gerror error(raw);
    if (is_timeout(raw)) {
        WARN("the file manager did not answer within %lld seconds\n",
             static_cast<long long>(open_bound_us / G_USEC_PER_SEC));
        return file_manager_result::timed_out;
    }
    // No such service, one that cannot start, or one that refuses: the
    // folder opens instead.
    TRACE("no file manager takes the request: %s\n", debugstr_a(raw->message));
    return file_manager_result::none;
}

} // namespace shellsvc
