// SPDX-License-Identifier: MIT
// The English texts of the string tables, as the user must read them: the
// tables' own data files, compiled into literals at build time (mkstrings
// --texts), named here for the tests.
#pragma once

#include "string_texts.h"

namespace english {

// IDS_USAGE of US English (0x0409) and of neutral English (0x0009).
inline constexpr const auto &usage_us = texts::text_0409_101;
inline constexpr const auto &usage_neutral = texts::text_0009_101;

inline constexpr const auto &launch_failed = texts::text_0409_103;
inline constexpr const auto &unix_path_failed = texts::text_0409_104;

}  // namespace english
