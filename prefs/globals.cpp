#include "prefs/globals.h"

Globals globals{};
