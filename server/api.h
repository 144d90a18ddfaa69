// The account API: sign-in, device registration and the device policy.
// Plain request in, plain response out; the network layer does the rest.
#pragma once

#include <string>

#include "core/logger.h"
#include "store.h"

namespace korvel::server {

struct ApiRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string authorization;
  std::string body;
  std::string remote;  // peer address, for the log
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

ApiResponse handleApi(Store& store, Logger& log, const ApiRequest& request);

}  // namespace korvel::server
