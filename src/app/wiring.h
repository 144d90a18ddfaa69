// The application wiring: shared state, UI server, actions, browser.
#pragma once

#include "core/error.h"

namespace korvel {

struct StartupValues;

// Builds the shared state and objects, the UI server and its actions, starts
// the UI server task and opens the browser, then returns; everything it starts
// hangs off values.mainContext.
Status runWiring(StartupValues& values);

}  // namespace korvel
