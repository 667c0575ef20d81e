// SPDX-License-Identifier: GPL-3.0-or-later
// The texts of the context-help popups, keyed by help id.
#pragma once

#include <cstdint>

// The popup text for a help id, or null when the id has none.
const char* HelpText(uint32_t id);
// Shown for an id without a text.
const char* HelpText_missing();
