// The sending side of file transfer: offer a file on the peer's data
// channel, wait for the receiver's answer, send the content as numbered chunk
// packets and wait for its verdict.
//
// One sender per role lives for the whole process; the session attaches its
// peer with SetPeer and routes every "file_accept", "file_reject",
// "file_done" and "file_error" to HandleControl. Several transfers may run at
// once, each in its caller's task and each with its own file id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/logger.h"
#include "core/queue.h"
#include "files/file_message.h"
#include "rtc/peer.h"

namespace korvel {

struct FileSenderOptions {
  // How long the receiver's user has to accept or reject an offer.
  std::chrono::milliseconds acceptTimeout{45'000};
  // How long to wait for "file_done" or "file_error" after the last chunk.
  std::chrono::milliseconds resultTimeout{90'000};
};

class FileSender {
 public:
  explicit FileSender(std::shared_ptr<Logger> logger, FileSenderOptions options = {});
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // Attaches a peer, or detaches with nullptr. A transfer keeps the peer it
  // read when it started.
  void SetPeer(PeerPtr peer);

  // Hands a receiver's reply to the transfer waiting for it; never blocks.
  // Replies for unknown ids, and replies beyond two waiting ones, are dropped.
  void HandleControl(const FileMessage& message);

  // Sends the file at `path` under the name `name`. `size` and `sha256` may
  // be given by a caller that already knows them (size <= 0 or a blank digest
  // means unknown: the file is then read once more to hash it). `stop` carries
  // the caller's cancellation and overall deadline. Memory stays at one chunk
  // whatever the file size: SendBinary waits while the channel's send buffer
  // is full.
  Status SendFileFromPath(std::stop_token stop, const std::string& path, const std::string& name,
                          std::int64_t size, const std::string& sha256);

 private:
  using ReplyQueue = Queue<FileMessage>;

  std::shared_ptr<Logger> logger;
  FileSenderOptions options;
  std::shared_mutex peerMu;
  PeerPtr peer;
  std::mutex pendingMu;
  std::map<std::string, std::shared_ptr<ReplyQueue>> pending;
};

std::shared_ptr<FileSender> NewFileSender(std::shared_ptr<Logger> logger, FileSenderOptions options = {});

}  // namespace korvel
