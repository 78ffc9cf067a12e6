// SPDX-License-Identifier: MIT
// Why this application: the trace line that names the rule behind GIO's
// choice.
//
// GIO does not tell which rule chose an application, and that is what a user
// asks when a file opens in the wrong program.  So on the trace path alone
// the association lists are read again, in the freedesktop order: in the
// user's configuration, the system's configuration, the user's and then the
// system's data directories (applications/), each desktop-specific list
// ($XDG_CURRENT_DESKTOP, lower case, <desktop>-mimeapps.list) before the
// general mimeapps.list of its directory.  The defaults of every list come
// before any added association, and a type's own entries before those of the
// types it is a kind of, as GIO looks them up.  Nothing here runs unless the
// shell channel traces, or no application can open a type (to tell a
// default whose program is missing from no default at all).
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstring>

#include "service.h"
#include "vorn/debug.h"

VORN_DEFAULT_DEBUG_CHANNEL(shell);

namespace shellsvc {

namespace {

enum class list_kind { user, desktop, system };

struct association_list {
    gchar *path;
    list_kind kind;
};

void add_lists(GArray *lists, const char *dir, bool user, const char *const *desktops)
{
    for (const char *const *d = desktops; *d; ++d) {
        gstring name(g_strconcat(*d, "-mimeapps.list", nullptr));
        association_list l{g_build_filename(dir, name.get(), nullptr), list_kind::desktop};
        g_array_append_val(lists, l);
    }
    association_list l{g_build_filename(dir, "mimeapps.list", nullptr), user ? list_kind::user : list_kind::system};
    g_array_append_val(lists, l);
}

void free_list(gpointer p)
{
    g_free(static_cast<association_list *>(p)->path);
}

GArray *association_lists()
{
    GArray *lists = g_array_new(FALSE, FALSE, sizeof(association_list));
    g_array_set_clear_func(lists, free_list);
    const char *current = g_getenv("XDG_CURRENT_DESKTOP");
    gstring lower(g_ascii_strdown(current ? current : "", -1));
    gchar **desktops = g_strsplit(lower.get(), ":", -1);
    // Empty names (a trailing ':') name no list.
    gchar **kept = desktops;
    for (gchar **d = desktops; *d; ++d) {
        if (**d)
            *kept++ = *d;
        else
            g_free(*d);
    }
    *kept = nullptr;
    const char *const *names = desktops;

    add_lists(lists, g_get_user_config_dir(), true, names);
    for (const char *const *dir = g_get_system_config_dirs(); *dir; ++dir)
        add_lists(lists, *dir, false, names);
    gstring user_apps(g_build_filename(g_get_user_data_dir(), "applications", nullptr));
    add_lists(lists, user_apps.get(), true, names);
    for (const char *const *dir = g_get_system_data_dirs(); *dir; ++dir) {
        gstring apps(g_build_filename(*dir, "applications", nullptr));
        add_lists(lists, apps.get(), false, names);
    }
    g_strfreev(desktops);
    return lists;
}

// Whether a list value ("a.desktop;b.desktop;") names `id`.
bool names_application(const char *value, const char *id)
{
    gchar **items = g_strsplit(value, ";", -1);
    bool found = false;
    for (gchar **item = items; *item && !found; ++item)
        found = !strcmp(g_strstrip(*item), id);
    g_strfreev(items);
    return found;
}

// The key of `group` in `keys` under which `id` is listed for `type`: the
// type itself when `exact`, otherwise a type it is a kind of.  Null if none.
gchar *key_naming(GKeyFile *keys, const char *group, const char *type, const char *id, bool exact)
{
    if (exact) {
        gstring value(g_key_file_get_string(keys, group, type, nullptr));
        return value && names_application(value.get(), id) ? g_strdup(type) : nullptr;
    }
    gchar **list = g_key_file_get_keys(keys, group, nullptr, nullptr);
    gchar *found = nullptr;
    for (gchar **key = list; key && *key && !found; ++key) {
        if (!strcmp(*key, type) || !g_content_type_is_a(type, *key))
            continue;
        gstring value(g_key_file_get_string(keys, group, *key, nullptr));
        if (value && names_application(value.get(), id))
            found = g_strdup(*key);
    }
    g_strfreev(list);
    return found;
}

const char *rule_name(const char *group, list_kind kind)
{
    if (!strcmp(group, "Added Associations"))
        return "an added association";
    switch (kind) {
    case list_kind::user:
        return "the user's default";
    case list_kind::desktop:
        return "the default of the desktop-specific list";
    default:
        return "the system's default";
    }
}

} // namespace

// One trace line: the application, the type, the rule and the file.
void explain_choice(GAppInfo *app, const char *type)
{
    const char *id = g_app_info_get_id(app);
    if (!id) {
        TRACE("chose an application for %s that is no installed desktop entry\n", debugstr_a(type));
        return;
    }
    GArray *lists = association_lists();
    GKeyFile **loaded = g_new0(GKeyFile *, lists->len);
    for (guint i = 0; i < lists->len; ++i) {
        GKeyFile *keys = g_key_file_new();
        if (g_key_file_load_from_file(keys, g_array_index(lists, association_list, i).path, G_KEY_FILE_NONE,
                                      nullptr))
            loaded[i] = keys;
        else
            g_key_file_unref(keys);
    }
    bool told = false;
    for (const char *group : {"Default Applications", "Added Associations"}) {
        for (bool exact : {true, false}) {
            for (guint i = 0; i < lists->len && !told; ++i) {
                if (!loaded[i])
                    continue;
                gstring key(key_naming(loaded[i], group, type, id, exact));
                if (!key)
                    continue;
                const association_list &l = g_array_index(lists, association_list, i);
                if (exact)
                    TRACE("chose %s for %s: %s in %s\n", debugstr_a(id), debugstr_a(type), rule_name(group, l.kind),
                          debugstr_a(l.path));
                else
                    TRACE("chose %s for %s: %s for %s in %s\n", debugstr_a(id), debugstr_a(type),
                          rule_name(group, l.kind), debugstr_a(key.get()), debugstr_a(l.path));
                told = true;
            }
        }
    }
    if (!told) {
        const char *file = G_IS_DESKTOP_APP_INFO(app) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app))
                                                      : nullptr;
        TRACE("chose %s for %s: the first installed application that declares it, %s\n", debugstr_a(id),
              debugstr_a(type), debugstr_a(file));
    }
    for (guint i = 0; i < lists->len; ++i)
        if (loaded[i])
            g_key_file_unref(loaded[i]);
    g_free(loaded);
    g_array_unref(lists);
}

gchar *listed_default(const char *type)
{
    GArray *lists = association_lists();
    gchar *found = nullptr;
    for (guint i = 0; i < lists->len && !found; ++i) {
        gkeyfile keys(g_key_file_new());
        if (!g_key_file_load_from_file(keys.get(), g_array_index(lists, association_list, i).path, G_KEY_FILE_NONE,
                                       nullptr))
            continue;
        gchar **ids = g_key_file_get_string_list(keys.get(), "Default Applications", type, nullptr, nullptr);
        for (gchar **id = ids; id && *id && !found; ++id)
            if (*g_strstrip(*id))
                found = g_strdup(*id);
        g_strfreev(ids);
    }
    g_array_unref(lists);
    return found;
}

} // namespace shellsvc
