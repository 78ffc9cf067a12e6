// SPDX-License-Identifier: MIT
/* file_manager: the desktop's file manager as the shell tests see it.
 *
 *   file_manager RECORD [MODE]
 *
 * Owns org.freedesktop.FileManager1 on the session bus (the bus starts it
 * from a .service file whose Exec line names it) and serves ShowItems.  For
 * every call it appends to RECORD, before the reply goes out:
 *
 *   pid 1234            at start, so a test can end it whatever happens
 *   show file:///a/b    each URI it was asked to show
 *   startup grelt-...   the startup id of the call
 *
 * MODE makes it misbehave:
 *   hang    never answer ShowItems
 *   refuse  answer ShowItems with an error
 */
#include <gio/gio.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "record.h"

static const char *mode = "";

static const char introspection[] =
    "<node>"
    "  <interface name='org.freedesktop.FileManager1'>"
    "    <method name='ShowItems'>"
    "      <arg type='as' name='URIs' direction='in'/>"
    "      <arg type='s' name='StartupId' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

static void on_call(GDBusConnection *connection, const gchar *sender, const gchar *path, const gchar *interface,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data)
{
    (void)connection;
    (void)sender;
    (void)path;
    (void)interface;
    (void)data;
    if (strcmp(method, "ShowItems") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    if (!strcmp(mode, "hang")) {
        /* Kept, so the bus sees no error reply either. */
        g_object_ref(invocation);
        return;
    }
    GVariantIter *uris;
    const gchar *startup, *uri;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    while (g_variant_iter_next(uris, "&s", &uri))
        append("show", uri);
    g_variant_iter_free(uris);
    append("startup", startup);
    if (!strcmp(mode, "refuse"))
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
    else
        g_dbus_method_invocation_return_value(invocation, NULL);
}

static GDBusNodeInfo *node;

static void on_bus(GDBusConnection *connection, const gchar *name, gpointer data)
{
    (void)name;
    (void)data;
    static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
    if (!g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                           NULL, NULL, NULL))
        _exit(4);
}

static void on_lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
    (void)connection;
    (void)name;
    (void)data;
    _exit(5);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: file_manager RECORD [hang|refuse]\n");
        return 2;
    }
    record = argv[1];
    if (argc > 2)
        mode = argv[2];
    append_pid();
    node = g_dbus_node_info_new_for_xml(introspection, NULL);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, NULL,
                   on_lost, NULL, NULL);
    /* Ended by the test, by its pid, or with the bus. */
    g_main_loop_run(g_main_loop_new(NULL, FALSE));
    return 0;
}
