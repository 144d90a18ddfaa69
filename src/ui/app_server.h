// The local UI server: serves the two embedded pages and their assets,
// publishes the application state, hands every action the pages post to a
// callback of the shell, streams the remote screen as MJPEG and takes file
// uploads. It holds no session logic of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "session/control.h"
#include "ui/app_state.h"
#include "video/frame_store.h"

namespace korvel {

class AppServer {
 public:
  using StateProvider = std::function<AppState()>;
  using ActionHandler = std::function<Status()>;
  using ViewerConnectHandler = std::function<Status(const std::string& code, const std::string& password)>;
  using ControlHandler = std::function<Status(const ControlMessage&)>;
  // Temporary file path, upload name, bytes stored, SHA-256 as lower-case hex.
  using FileSendHandler =
      std::function<Status(const std::string& path, const std::string& name, std::int64_t size, const std::string& sha256)>;
  using FileAcceptHandler = std::function<Status(const std::string& fileID)>;
  using FileRejectHandler = std::function<Status(const std::string& fileID, const std::string& reason)>;
  using AuthLoginHandler = std::function<Status(const AuthLoginRequest&)>;
  using StopHandler = std::function<void()>;

  // How GET "/stream.mjpg" lays out and paces its parts.
  enum class StreamMode {
    // Each part ends with the next part's delimiter and header block, so the
    // browser shows a frame as soon as its last byte arrives; the stream wakes
    // on every new frame, at most one part per 33 ms.
    Prompt,
    // Delimiter, headers with Content-Length, image, CR LF on a blind 33 ms
    // tick. Browsers show each part only once the next one begins; kept to
    // measure the difference.
    Ticker,
  };

  AppServer(std::shared_ptr<Logger> logger, std::string addr, std::shared_ptr<FrameStore> store, AppState initial);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Listens on the address and serves until `stop` fires; then shuts down
  // gracefully (stop listening, close idle connections, give active requests
  // up to 5 s) and returns without an error. A listen failure is returned at once.
  Status Start(std::stop_token stop);
  // "http://<addr>/".
  std::string URL() const;
  // The address actually bound ("127.0.0.1:43121" for a listen port 0), once
  // listening; empty when `wait` passes first.
  std::string waitListening(std::chrono::milliseconds wait) const;

  void setStreamMode(StreamMode mode);
  // Connections currently open (idle, reading or streaming).
  std::size_t openConnections() const;

  void SetStateProvider(StateProvider fn);
  void SetHostStartHandler(ActionHandler fn);
  void SetHostStopHandler(ActionHandler fn);
  void SetHostRegenerateHandler(ActionHandler fn);
  void SetViewerConnectHandler(ViewerConnectHandler fn);
  void SetViewerDisconnectHandler(ActionHandler fn);
  void SetControlHandler(ControlHandler fn);
  void SetHostControlHandler(ControlHandler fn);
  void SetViewerFileSendHandler(FileSendHandler fn);
  void SetHostFileSendHandler(FileSendHandler fn);
  void SetHostAccessAllowHandler(ActionHandler fn);
  void SetHostAccessDenyHandler(ActionHandler fn);
  void SetHostFileAcceptHandler(FileAcceptHandler fn);
  void SetHostFileRejectHandler(FileRejectHandler fn);
  void SetViewerFileAcceptHandler(FileAcceptHandler fn);
  void SetViewerFileRejectHandler(FileRejectHandler fn);
  void SetAuthLoginHandler(AuthLoginHandler fn);
  void SetAuthLogoutHandler(ActionHandler fn);
  void SetStopHandler(StopHandler fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<AppServer> NewAppServer(std::shared_ptr<Logger> logger, std::string addr,
                                        std::shared_ptr<FrameStore> store, AppState initial);

}  // namespace korvel
