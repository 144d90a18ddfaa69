// A minimal HTTP/1.1 client for the account calls: one connection per
// request, a time limit over the whole exchange, cancellation through a stop
// token, TLS with or without certificate checks, no proxy, and a cap on how
// much of the answer body is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvel::account {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most the limit that applied to the status
};

struct HttpLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  bool insecureTLS = false;
  std::size_t successBodyLimit = 32768;  // 2xx answers
  std::size_t errorBodyLimit = 4096;     // every other status
};

// Sends the request and reads the status and up to the limit of the body; a
// longer body is cut, not an error. Fails ("Post \"url\": cause") when no
// answer arrives: a bad URL, no connection, TLS failure, the time limit
// (ErrorKind::DeadlineExceeded) or `stop` (ErrorKind::Cancelled).
Result<HttpResponse> httpExchange(std::stop_token stop, const HttpRequest& request, const HttpLimits& limits);

}  // namespace korvel::account
