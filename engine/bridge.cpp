#include "engine/bridge.h"

namespace {
WindowBridge* current = nullptr;
}

WindowBridge* bridge() { return current; }
void bridge_set(WindowBridge* b) { current = b; }
