// The signalling relay. Hosts register under their code with a valid API
// key; a viewer's "host_prompt" reaches the host of that code; the host's
// verdicts go back to the viewers in the order their prompts arrived, and
// after "host_allow" every envelope with the code passes unchanged between
// the host and that viewer. A "bye" or a dropped connection reaches the other
// side as "bye".
//
// The hub is not thread-safe: the network layer calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.h"
#include "store.h"

namespace korvel::server {

// One WebSocket connection as the hub sees it.
class HubConnection {
 public:
  virtual ~HubConnection() = default;
  // Queues one text message.
  virtual void send(std::string text) = 0;
  // Sends what is queued, then closes the connection.
  virtual void closeAfterSend() = 0;
  virtual std::string remoteAddress() const = 0;
};

struct HubOptions {
  // "host_prompt" attempts allowed per code within the window; a six-digit
  // password must not be guessable through the service.
  int promptLimit = 10;
  std::chrono::seconds promptWindow{600};
};

class Hub {
 public:
  using Clock = std::chrono::steady_clock;

  Hub(Store& store, std::shared_ptr<Logger> logger, HubOptions options,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  std::uint64_t open(std::shared_ptr<HubConnection> conn);
  void message(std::uint64_t id, std::string_view text);
  void closed(std::uint64_t id);
  // Sends the service's own "ping" to every connection that said hello.
  void pingAll();

  std::size_t connectionCount() const { return conns_.size(); }

 private:
  enum class Role { None, Host, Viewer };
  struct Conn {
    std::shared_ptr<HubConnection> conn;
    Role role = Role::None;
    std::string code;  // host: its code; viewer: the code it prompted
    std::string deviceID;
    std::int64_t userID = 0;
    bool saidBye = false;
    // Host only: viewers waiting for a verdict, oldest first, and the viewer
    // the host let in.
    std::deque<std::uint64_t> pending;
    std::uint64_t active = 0;
    // Viewer only: the host it prompted.
    std::uint64_t host = 0;
  };

  void hello(std::uint64_t id, Conn& c, std::string_view payload);
  void fromHost(Conn& host, const std::string& type, const std::string& sessionID,
                std::string_view text);
  void fromViewer(std::uint64_t id, Conn& viewer, const std::string& type, const std::string& sessionID,
                  std::string_view text);
  bool allowPrompt(const std::string& code);
  void sendError(Conn& c, std::string_view code, std::string_view message);
  void sendBye(Conn& c, const std::string& code, std::string_view reason);
  Conn* find(std::uint64_t id);
  void evictHost(std::uint64_t id);

  Store& store_;
  std::shared_ptr<Logger> log_;
  HubOptions options_;
  std::function<Clock::time_point()> now_;
  std::uint64_t nextID_ = 1;
  std::unordered_map<std::uint64_t, Conn> conns_;
  std::map<std::string, std::uint64_t> hosts_;  // code -> host connection
  std::unordered_map<std::string, std::deque<Clock::time_point>> prompts_;  // code -> recent attempts
};

}  // namespace korvel::server
