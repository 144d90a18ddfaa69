// The network side of korvel-server: one port for the account API and the
// signalling WebSocket ("/ws"), plain or TLS.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/logger.h"
#include "hub.h"
#include "store.h"

namespace korvel::server {

struct ServiceOptions {
  std::string listen;   // "HOST:PORT"; port 0 picks a free one
  std::string tlsCert;  // PEM certificate chain; TLS when set with tlsKey
  std::string tlsKey;   // PEM private key
  std::chrono::seconds pingInterval{20};  // the service's own "ping" envelopes
  std::size_t maxMessageBytes = 1048576;
  HubOptions hub;
};

// Serves until SIGINT or SIGTERM. Once listening it logs "listening" with
// the bound "address" (HOST:PORT). Returns the process exit status.
int runService(Store& store, std::shared_ptr<Logger> logger, const ServiceOptions& options);

}  // namespace korvel::server
