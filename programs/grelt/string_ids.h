// SPDX-License-Identifier: MIT
// The ids of the command's texts in its string tables: the command loads
// them, and the table compiler requires every table to hold exactly these.
#pragma once

namespace grelt {

inline constexpr unsigned IDS_USAGE = 101;
inline constexpr unsigned IDS_LAUNCH_FAILED = 103;
inline constexpr unsigned IDS_UNIX_PATH_FAILED = 104;

inline constexpr unsigned string_ids[] = {IDS_USAGE, IDS_LAUNCH_FAILED, IDS_UNIX_PATH_FAILED};

}  // namespace grelt
