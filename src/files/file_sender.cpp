/*
 * Sends one file over a peer's data channel. Each transfer registers a reply queue under its file
 * id, so that HandleControl, running on the session's task, can route the receiver's answers to
 * the caller's task. SendFileFromPath sends the offer, waits for accept, reject or error, streams
 * the file in chunk packets through one reused buffer, then waits for done or error. The peer is
 * snapshotted under peerMu at the start, and the queue is unregistered on every return.
 */
#include "files/file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/cancel.h"
#include "core/format.h"
#include "core/strings.h"
#include "files/chunk_packet.h"
#include "files/file_id.h"
#include "files/file_names.h"
#include "files/sha256.h"

namespace korvel {

namespace {

// Closes the descriptor on every return path of the function that owns it; a negative value is
// never closed.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error remoteError(const FileMessage& reply) {
  // A blank reason is replaced by a generic remote-failure text.
  if (trim(reply.Reason).empty()) return Error("ошибка приема файла на удаленном ПК");
  return Error(reply.Reason);
}

// Reads until `buf` is full or the file ends; returns the bytes read.
Result<std::size_t> readFull(int fd, std::span<std::uint8_t> buf, const std::string& path) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read %s: %s", path, std::strerror(errno));
    }
    // A zero read means end of file, so a result shorter than the buffer means the file has ended.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

FileSender::FileSender(std::shared_ptr<Logger> logger, FileSenderOptions options)
    : logger(logger ? std::move(logger) : discardLogger()), options(options) {}

std::shared_ptr<FileSender> NewFileSender(std::shared_ptr<Logger> logger, FileSenderOptions options) {
  return std::make_shared<FileSender>(std::move(logger), options);
}

void FileSender::SetPeer(PeerPtr p) {
  std::unique_lock lock(peerMu);
  peer = std::move(p);
}

void FileSender::HandleControl(const FileMessage& message) {
  if (message.FileID.empty() || !isFileReply(message.Type)) return;
  std::shared_ptr<ReplyQueue> queue;
  {
    std::lock_guard lock(pendingMu);
    // The reply is copied out under pendingMu and pushed after it is released, so a full queue
    // never holds up the lock.
    auto it = pending.find(message.FileID);
    if (it == pending.end()) return;
    queue = it->second;
  }
  queue->tryPush(message);
}

Status FileSender::SendFileFromPath(std::stop_token stop, const std::string& path, const std::string& name,
                                    std::int64_t size, const std::string& sha256) {
  PeerPtr p;
  {
    std::shared_lock lock(peerMu);
    p = peer;
  }
  if (!p) return Error("нет активного подключения");

  ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errorf("open %s: %s", path, std::strerror(errno));

  std::string digest = trim(sha256);
  // Either value being unknown recomputes both; a given size is then replaced by the file's size.
  if (size <= 0 || digest.empty()) {
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return errorf("stat %s: %s", path, std::strerror(errno));
    size = st.st_size;
    auto hashed = sha256File(file.get());
    if (!hashed) return hashed.error();
    digest = *hashed;
    // The hash left the offset at the end of the file, so it is rewound before the chunks are
    // read.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return errorf("seek %s: %s", path, std::strerror(errno));
  }
  if (size <= 0) return Error("пустой файл");

  const FileID id = NewFileID();
  const std::string idText = formatFileID(id);
  const std::int64_t total = fileChunkCount(size);
  if (total > kMaxFileChunks) return Error("файл слишком большой для текущего протокола");

  auto replies = std::make_shared<ReplyQueue>(2);
  {
    std::lock_guard lock(pendingMu);
    // Registered before the offer is sent, so a reply that arrives at once is not dropped as
    // unknown.
    pending[idText] = replies;
  }
  struct Unregister {
    FileSender* self;
    // Holds a reference to idText, which is declared earlier and so outlives this guard.
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(self->pendingMu);
      self->pending.erase(id);
    }
  } unregister{this, idText};

  // The sender sanitises the name too, so both sides agree on it.
  const FileMessage offer{std::string(kFileOffer), idText, safeFileName(name), size, digest, ""};
  if (Status s = p->SendText(encodeFileMessage(offer), stop); !s) return s;

  // The answer: a "file_done" that overtakes the accept is ignored.
  {
    CancelScope wait(stop, options.acceptTimeout);
    for (;;) {
      auto reply = replies->pop(wait.token());
      if (!reply) return Error("таймаут ожидания подтверждения файла");
      // A "file_done" arriving here matches none of the tests and is skipped.
      if (reply->Type == kFileAccept) break;
      if (reply->Type == kFileReject) {
        if (trim(reply->Reason).empty()) return Error("получатель отклонил файл");
        return errorf("получатель отклонил файл: %s", reply->Reason);
      }
      if (reply->Type == kFileError) return remoteError(*reply);
    }
  }

  // One packet buffer, reused: the header is written once and the file is
  // read straight into the data part.
  std::vector<std::uint8_t> packet = BuildFileChunkPacket(id, 0, static_cast<std::uint16_t>(total), {});
  // The header written above stays in place; each chunk's data goes right after it.
  packet.resize(kFileChunkHeaderSize + kFileChunkSize);
  for (std::uint32_t index = 0;; ++index) {
    auto n = readFull(file.get(), std::span(packet).subspan(kFileChunkHeaderSize), path);
    if (!n) return n.error();
    if (*n == 0) break;
    // Header bytes 17 and 18 get the index, high byte first; total passed the chunk limit above,
    // so the modulo does not change it.
    const auto wire = static_cast<std::uint16_t>(index % 65536);
    packet[17] = static_cast<std::uint8_t>(wire >> 8);
    packet[18] = static_cast<std::uint8_t>(wire);
    if (Status s = p->SendBinary(std::span(packet).first(kFileChunkHeaderSize + *n), stop); !s) return s;
    // A short chunk is the last one; a file that ends exactly on a chunk boundary stops instead at
    // the next read, which returns zero.
    if (*n < kFileChunkSize) break;
  }

  // The verdict. Once every chunk is out, silence is not a failure.
  CancelScope wait(stop, options.resultTimeout);
  for (;;) {
    auto reply = replies->pop(wait.token());
    // An empty pop counts as success, and a repeated accept is skipped.
    if (!reply) return okStatus();
    if (reply->Type == kFileDone) return okStatus();
    if (reply->Type == kFileError) return remoteError(*reply);
  }
}

}  // namespace korvel
