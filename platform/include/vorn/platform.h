// SPDX-License-Identifier: MIT
// Everything the command uses from the Vorn interface.
#pragma once

#include "vorn/types.h"
#include "vorn/errors.h"
#include "vorn/runtime.h"
#include "vorn/system.h"
#include "vorn/module.h"
#include "vorn/environment.h"
#include "vorn/file.h"
#include "vorn/process.h"
#include "vorn/console.h"
#include "vorn/message.h"
#include "vorn/shell.h"
