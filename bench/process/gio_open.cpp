// SPDX-License-Identifier: MIT
// The floor for opening a document the desktop's way: GIO's default launch
// of the document's URI, nothing else.  An opener that goes through GIO
// cannot be cheaper than this, so it is what the open benchmark compares with.
//
//   floor_gio_open URI
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: floor_gio_open URI\n", stderr);
        return 2;
    }
    GError *error = nullptr;
    if (!g_app_info_launch_default_for_uri(argv[1], nullptr, &error)) {
        std::fprintf(stderr, "floor_gio_open: %s\n", error ? error->message : "cannot open");
        return 1;
    }
    return 0;
}
