// The receiving side of file transfer: one file at a time per receiver.
// An offer waits for the local user (Pending, Accept, Reject) or expires;
// an accepted file arrives as numbered chunks that must come in order, and
// its SHA-256 is checked at the end.
//
// The content is written to a temporary "<name>.part" sibling created
// exclusively in the destination folder, and moved to its final free name
// only after the last chunk and the digest check, without ever replacing an
// existing file. Every failure, and Reset, deletes the temporary file, so the
// folder only ever shows complete, verified files.
//
// Threads: HandleControl and HandleBinary run on the session's message task,
// Accept, Reject and Pending on UI tasks, the offer's expiry on a thread of
// its own; all of them work under one mutex, and the answers to the peer are
// sent while it is held. The completion callback is called with the mutex
// held and must not call back into the receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/logger.h"
#include "files/file_id.h"
#include "files/file_message.h"
#include "files/sha256.h"
#include "rtc/peer.h"

namespace korvel {

struct FileReceiverOptions {
  // How long an offer waits for the user before it is rejected.
  std::chrono::milliseconds offerTimeout{45'000};
};

// The waiting offer as the UI shows it; Present is false when there is none.
struct PendingFile {
  std::string FileID;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string FileSHA256;
  bool Present = false;
};

class FileReceiver {
 public:
  using OnDone = std::function<void(const std::string& path, std::int64_t bytes)>;

  FileReceiver(std::shared_ptr<Logger> logger, std::string destDir, FileReceiverOptions options = {});
  // Abandons a transfer in progress (deleting its temporary file).
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  void SetOnDone(OnDone callback);

  // Handles "file_offer" from `peer`; every other type is ignored.
  void HandleControl(const PeerPtr& peer, const FileMessage& message);

  PendingFile Pending() const;

  // Errors: "file_id обязателен", "нет ожидающего файла", the file-system
  // error of creating the folder or the file (the offer is then rejected),
  // or the error of sending the answer.
  Status Accept(std::string_view fileID);
  // A blank reason is sent as "отклонено".
  Status Reject(std::string_view fileID, std::string_view reason);

  // Handles one binary message; anything but a chunk of the transfer in
  // progress is ignored.
  void HandleBinary(const PeerPtr& peer, std::span<const std::uint8_t> bytes);

  // Drops the waiting offer and abandons the transfer in progress without
  // telling the sender; its temporary file is deleted.
  void Reset();

  const std::string& DestDir() const { return destDir; }

 private:
  struct PendingOffer {
    FileID id{};
    std::string idStr;
    std::string name;
    std::int64_t size = 0;
    std::string sha256Hex;
    std::uint16_t totalChunks = 0;
    PeerPtr peer;
    std::chrono::steady_clock::time_point createdAt;
  };
  struct IncomingFile {
    FileID id{};
    std::string name;
    std::int64_t size = 0;
    std::string sha256Hex;
    std::uint16_t totalChunks = 0;
    std::uint16_t received = 0;
    std::int64_t written = 0;
    int f = -1;
    Sha256 hasher;
    std::string path;      // the name it was meant to get when accepted
    std::string tempPath;  // where the bytes are written until verified
  };

  void failLocked(const PeerPtr& peer, const std::string& reason);
  void rejectLocked(const std::string& reason);
  void finishLocked(const PeerPtr& peer);
  // Closes and deletes the temporary file of `current` and clears it.
  void discardCurrentLocked();
  Status send(const PeerPtr& peer, const FileMessage& message);
  void startExpiry(const std::string& idStr);
  void expire(std::stop_token stop, const std::string& idStr);

  std::shared_ptr<Logger> logger;
  const std::string destDir;
  const FileReceiverOptions options;
  mutable std::mutex mu;
  std::condition_variable_any changed;  // signalled when `pending` changes
  std::optional<PendingOffer> pending;
  std::optional<IncomingFile> current;
  std::shared_mutex onDoneMu;
  OnDone onDone;
  std::mutex expiryMu;  // guards `expiry`; never taken together with `mu`
  std::jthread expiry;
};

std::shared_ptr<FileReceiver> NewFileReceiver(std::shared_ptr<Logger> logger, std::string destDir,
                                              FileReceiverOptions options = {});

}  // namespace korvel
