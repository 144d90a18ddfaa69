#include "app/wiring.h"

#include "app/startup.h"

namespace korvel {

// Nothing to wire yet: start-up goes straight on to waiting for mainContext.
Status runWiring(StartupValues&) { return {}; }

}  // namespace korvel
