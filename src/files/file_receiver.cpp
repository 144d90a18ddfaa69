/*
 * Runs each incoming file through two states under mu: an offer held in `pending`, then an
 * accepted file held in `current`. HandleControl admits an offer only when both are empty and
 * starts a thread that rejects it once offerTimeout passes. Accept turns the offer into an open
 * temporary file, HandleBinary appends chunks in order, and finishLocked verifies the digest and
 * renames the file. Failures answer the peer through rejectLocked or failLocked. The expiry thread
 * is kept under expiryMu and is joined only while neither mutex is held, because its wait takes
 * mu.
 */
#include "files/file_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/format.h"
#include "core/strings.h"
#include "files/chunk_packet.h"
#include "files/file_names.h"

namespace korvel {

namespace {

// Creates `dir` and its missing parents with mode 0755.
Status makeDirs(const std::string& dir) {
  std::filesystem::path partial;
  // Creates each prefix of the path in turn; EEXIST is accepted here because the final stat checks
  // that the whole path is a directory.
  for (const auto& element : std::filesystem::path(dir)) {
    partial /= element;
    const std::string p = partial.string();
    if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return errorf("mkdir %s: %s", p, std::strerror(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errorf("mkdir %s: not a directory", dir);
  return okStatus();
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // Loops because write may store fewer bytes than asked, and retries after EINTR.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

FileMessage reply(std::string_view type, std::string id, std::string reason = {}) {
  // Size and digest stay empty or zero, so the encoded reply carries only type, file_id and
  // reason.
  return FileMessage{std::string(type), std::move(id), "", 0, "", std::move(reason)};
}

}  // namespace

FileReceiver::FileReceiver(std::shared_ptr<Logger> logger, std::string destDir, FileReceiverOptions options)
    : logger(logger ? std::move(logger) : discardLogger()), destDir(std::move(destDir)), options(options) {}

std::shared_ptr<FileReceiver> NewFileReceiver(std::shared_ptr<Logger> logger, std::string destDir,
                                              FileReceiverOptions options) {
  return std::make_shared<FileReceiver>(std::move(logger), std::move(destDir), options);
}

FileReceiver::~FileReceiver() {
  std::jthread waiting;
  {
    std::lock_guard lock(expiryMu);
    // The thread is moved out under expiryMu and destroyed before mu is taken, since its wait
    // needs mu and joining while holding mu could deadlock.
    waiting = std::move(expiry);
  }
  waiting = {};  // stops and joins the expiry thread
  std::lock_guard lock(mu);
  discardCurrentLocked();
}

void FileReceiver::SetOnDone(OnDone callback) {
  std::unique_lock lock(onDoneMu);
  onDone = std::move(callback);
}

Status FileReceiver::send(const PeerPtr& peer, const FileMessage& message) {
  if (!peer) return Error("data channel is not ready");
  return peer->SendText(encodeFileMessage(message));
}

void FileReceiver::HandleControl(const PeerPtr& peer, const FileMessage& message) {
  if (message.Type != kFileOffer) return;
  const std::string idStr = trim(message.FileID);
  const auto id = parseFileID(idStr);
  if (idStr.empty() || !id) return;

  std::string name = safeFileName(message.FileName);
  // An empty name, or "." after sanitising, falls back to "file.bin".
  if (name.empty() || name == ".") name = "file.bin";

  if (message.FileSize < 1) {
    (void)send(peer, reply(kFileReject, idStr, "пустой файл"));
    return;
  }
  const std::int64_t total = fileChunkCount(message.FileSize);
  // Checked before the cast to uint16_t when the offer is stored, so totalChunks cannot wrap.
  if (total > kMaxFileChunks) {
    (void)send(peer, reply(kFileReject, idStr, "файл слишком большой"));
    return;
  }

  {
    std::lock_guard lock(mu);
    // A transfer in progress or an unanswered offer both make the new offer "busy".
    if (current || pending) {
      (void)send(peer, reply(kFileReject, idStr, "занято"));
      return;
    }
    pending = PendingOffer{*id,
                           idStr,
                           std::move(name),
                           message.FileSize,
                           trim(message.FileSHA256),
                           static_cast<std::uint16_t>(total),
                           peer,
                           std::chrono::steady_clock::now()};
    changed.notify_all();
  }
  // Called after mu is released: starting the thread joins the previous expiry thread, and that
  // thread may still be waiting for mu.
  startExpiry(idStr);
}

void FileReceiver::startExpiry(const std::string& idStr) {
  std::jthread previous;
  {
    std::lock_guard lock(expiryMu);
    previous = std::move(expiry);
    // The thread captures idStr so that it can tell its own offer from a later one.
    expiry = std::jthread([this, idStr](std::stop_token stop) { expire(stop, idStr); });
  }
  // The previous offer has ended by now (a new one is only admitted when none
  // waits), so its thread is already on its way out; joined outside `mu`.
}

void FileReceiver::expire(std::stop_token stop, const std::string& idStr) {
  const auto deadline = std::chrono::steady_clock::now() + options.offerTimeout;
  std::unique_lock lock(mu);
  // Returns the predicate's value: true once the offer is answered or replaced by one with another
  // id, so only a true timeout falls through to the rejection below.
  const bool ended = changed.wait_until(lock, stop, deadline, [&] { return !pending || pending->idStr != idStr; });
  if (ended || stop.stop_requested()) return;
  (void)send(pending->peer, reply(kFileReject, idStr, "таймаут подтверждения"));
  pending.reset();
  changed.notify_all();
}

PendingFile FileReceiver::Pending() const {
  std::lock_guard lock(mu);
  if (!pending) return {};
  return PendingFile{pending->idStr, pending->name, pending->size, pending->sha256Hex, true};
}

// Requires mu held and `pending` set; the peer stored with the offer gets the answer.
void FileReceiver::rejectLocked(const std::string& reason) {
  (void)send(pending->peer, reply(kFileReject, pending->idStr, reason));
  pending.reset();
  changed.notify_all();
}

Status FileReceiver::Accept(std::string_view fileID) {
  const std::string id = trim(fileID);
  if (id.empty()) return Error("file_id обязателен");
  std::lock_guard lock(mu);
  if (!pending || pending->idStr != id) return Error("нет ожидающего файла");

  // Each setup failure rejects the offer as well as returning the error, so the sender stops
  // waiting.
  if (Status s = makeDirs(destDir); !s) {
    rejectLocked("не удалось создать папку");
    return s;
  }
  const std::string wanted = (std::filesystem::path(destDir) / pending->name).lexically_normal().string();
  auto finalPath = uniquePath(wanted);
  if (!finalPath) {
    rejectLocked("не удалось создать файл");
    return finalPath.error();
  }
  // The temporary name follows the free final name: if "a.txt" is taken the final is "a (1).txt"
  // and the temp "a (1).txt.part", which becomes "a (1).txt (1).part" if that name is also taken.
  auto temp = createNewFile(*finalPath + ".part");
  if (!temp) {
    rejectLocked("не удалось создать файл");
    return temp.error();
  }

  PendingOffer offer = std::move(*pending);
  pending.reset();
  changed.notify_all();
  current.emplace();
  current->id = offer.id;
  current->name = offer.name;
  current->size = offer.size;
  current->sha256Hex = offer.sha256Hex;
  current->totalChunks = offer.totalChunks;
  current->f = temp->fd;
  current->path = *finalPath;
  current->tempPath = temp->path;
  // The transfer is already in `current` when the accept goes out, so chunks that follow it
  // immediately are accepted.
  return send(offer.peer, reply(kFileAccept, id));
}

Status FileReceiver::Reject(std::string_view fileID, std::string_view reason) {
  const std::string id = trim(fileID);
  std::string why = trim(reason);
  if (id.empty()) return Error("file_id обязателен");
  std::lock_guard lock(mu);
  if (!pending || pending->idStr != id) return Error("нет ожидающего файла");
  // The peer is moved out before the offer is cleared, because reset destroys it.
  PeerPtr peer = std::move(pending->peer);
  pending.reset();
  changed.notify_all();
  return send(peer, reply(kFileReject, id, why.empty() ? "отклонено" : why));
}

void FileReceiver::HandleBinary(const PeerPtr& peer, std::span<const std::uint8_t> bytes) {
  if (!IsFileChunkPacket(bytes)) return;
  auto chunk = ParseFileChunkPacket(bytes);
  if (!chunk) return;

  std::lock_guard lock(mu);
  if (!current || chunk->id != current->id) return;
  if (chunk->total != current->totalChunks) return failLocked(peer, "неверное количество чанков");
  // Chunks must arrive as 0, 1, 2 ...: `received` counts from 0, so with three chunks the one with
  // index 2 sets it to 3 and triggers finishLocked.
  if (chunk->index != current->received) return failLocked(peer, "ошибка порядка данных");
  if (chunk->data.empty()) return failLocked(peer, "пустой чанк");
  if (!writeAll(current->f, chunk->data)) return failLocked(peer, "не удалось записать файл");

  current->hasher.update(chunk->data);
  current->written += static_cast<std::int64_t>(chunk->data.size());
  ++current->received;
  if (current->received < current->totalChunks) return;
  finishLocked(peer);
}

void FileReceiver::finishLocked(const PeerPtr& peer) {
  const int fd = std::exchange(current->f, -1);
  // Closed before hashing and renaming, so an error reported only at close still fails the
  // transfer.
  if (::close(fd) != 0) return failLocked(peer, "не удалось записать файл");
  const std::string digest = current->hasher.finishHex();
  const std::string idText = formatFileID(current->id);

  // The check is skipped when the offer carried no digest; hex case is ignored.
  if (!current->sha256Hex.empty() && !equalFold(current->sha256Hex, digest)) {
    discardCurrentLocked();
    (void)send(peer, reply(kFileError, idText, "SHA-256 не совпал"));
    return;
  }
  // The name chosen at Accept may have been taken meanwhile; the move never
  // replaces a file and goes to the next free " (n)" name instead.
  const std::string wanted = (std::filesystem::path(destDir) / current->name).lexically_normal().string();
  auto finalPath = renameToNewFile(current->tempPath, wanted);
  if (!finalPath) return failLocked(peer, "не удалось создать файл");

  const std::int64_t written = current->written;
  // Cleared before the reply and the callback, so the receiver is idle before it reports
  // completion.
  current.reset();
  (void)send(peer, reply(kFileDone, idText));
  logger->info("file received", {{"path", *finalPath}, {"bytes", written}});
  std::shared_lock cbLock(onDoneMu);
  if (onDone) onDone(*finalPath, written);
}

void FileReceiver::discardCurrentLocked() {
  if (!current) return;
  if (current->f >= 0) ::close(current->f);
  ::unlink(current->tempPath.c_str());
  current.reset();
}

void FileReceiver::failLocked(const PeerPtr& peer, const std::string& reason) {
  if (!current) return;
  // The id text is taken first, because discardCurrentLocked clears `current`.
  const std::string idText = formatFileID(current->id);
  discardCurrentLocked();
  (void)send(peer, reply(kFileError, idText, reason));
}

void FileReceiver::Reset() {
  std::lock_guard lock(mu);
  if (pending) {
    pending.reset();
    changed.notify_all();
  }
  discardCurrentLocked();
}

}  // namespace korvel
