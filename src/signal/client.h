// The signalling connection: one WebSocket (plain "ws" or TLS "wss") per
// session, with a background reader that fills the envelope queue and a
// keep-alive that pings the service.
//
// A session waits on Read() and Errors() (or forwards both into its own event
// queue). Read() yields envelopes in arrival order and is closed once the
// connection has ended; Errors() yields at most one read failure and is closed
// just before Read(). A normal close by the service (status 1000 or 1001) is
// not an error: the session then sees only the closed envelope queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "core/queue.h"
#include "signal/envelope.h"

namespace korvel::signalling {

// Limits and periods of one connection. The defaults are the protocol's;
// tests shorten them.
struct ClientOptions {
  // Whole dial: name lookup, TCP connect, TLS and the WebSocket upgrade.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // Reading fails when no pong has arrived for this long (ordinary messages
  // do not count: only pongs prove the service still answers our pings).
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds pingInterval{std::chrono::seconds(20)};
  std::chrono::milliseconds pingWriteTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  std::size_t maxMessageBytes = 1048576;
  std::size_t readQueueCapacity = 128;
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends one envelope as one text message. Fails with "signalling connection
  // is closed" after Close, without touching the connection. Any task may call
  // it; writes are serialised.
  virtual Status Write(const Envelope& e) = 0;

  // Received envelopes, in order; capacity 128. While it is full the reader
  // stops reading.
  virtual Queue<Envelope>& Read() = 0;
  // The read failure, at most one; capacity 1.
  virtual Queue<Error>& Errors() = 0;

  // Drops the connection (no close frame is sent) and stops the background
  // tasks. The first call returns the result of closing the socket; later
  // calls do nothing and succeed.
  virtual Status Close() = 0;
};

// Connects to `url` ("ws://host[:port]/path" or "wss://..."), used unchanged.
// With `insecureTLS` the server certificate of a "wss" URL is not verified.
// No proxy is used and no extra request headers are sent. A failure (bad
// URL, refused connection, TLS or upgrade failure, timeout, `stop`) leaves
// nothing open; a cancellation keeps ErrorKind::Cancelled in its causes.
Result<std::shared_ptr<Client>> Dial(std::stop_token stop, const std::string& url, bool insecureTLS,
                                     std::shared_ptr<Logger> logger, const ClientOptions& options = {});

}  // namespace korvel::signalling
