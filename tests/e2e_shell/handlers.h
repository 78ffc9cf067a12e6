// SPDX-License-Identifier: MIT
// The applications of a private desktop that the start-line and alias tests
// open folders, documents and URLs with: each is the probe, whose first
// argument names which one ran.
#pragma once

#include <string>

#include "desktop.h"

namespace handlers {

// "folder" for inode/directory, "text" for text/plain, "web" for https URLs.
inline void install(const desktop::Desktop &d)
{
    d.probe_entry("org.example.Files", "folder %f");
    d.probe_entry("org.example.Text", "text %f");
    d.probe_entry("org.example.Web", "web %u");
    d.defaults({{"inode/directory", "org.example.Files"},
                {"text/plain", "org.example.Text"},
                {"x-scheme-handler/https", "org.example.Web"}});
}

// A copy of the probe at `name` below the desktop's root.
inline std::string probe_copy(const desktop::Desktop &d, const std::string &name)
{
    return d.root().write(name, run::read_file(desktop::probe), 0755);
}

} // namespace handlers
