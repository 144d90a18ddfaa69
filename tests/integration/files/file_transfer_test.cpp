// File transfer between two real peers in one process, with real files.
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "files/chunk_packet.h"
#include "files/file_id.h"
#include "core/strings.h"
#include "files/file_names.h"
#include "files/sha256.h"
#include "peer_pair.h"
#include "support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::PeerPair;
using testing::PeerSideOptions;
using testing::TempDir;

// Deterministic, incompressible-looking content.
void makeFile(const std::string& path, std::int64_t size, std::uint64_t seed = 1) {
  // Each outer pass fills a 64 KiB block (8192 words) and writes up to that much. For example,
  // 16385 bytes take one full block and then one byte from the next block.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 13);
  // The seed is mixed into the starting state, so different seeds give different content. The
  // state is never zero for the seeds used here.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::int64_t left = size; left > 0;) {
    for (auto& w : block) {
      // Shift-and-xor steps advance the state once for each word.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    const auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

bool sameContent(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // A file that cannot be opened counts as different.
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // Both files are read in 1 MiB pieces. A length mismatch shows up as unequal counts, and two
    // counts of zero mean both files ended together.
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code keeps a missing directory from throwing, so it lists as empty. The names are
  // sorted so they can be compared with a vector.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256Of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto digest = sha256File(fd);
  ::close(fd);
  // An empty string stands for a digest that could not be computed.
  return digest.value_or("");
}

// Waits for an offer on `receiver` and returns its id.
std::string waitForOffer(FileReceiver& receiver) {
  std::string id;
  // The outcome of waitFor is not checked here, and the id from the last poll is returned. Callers
  // compare it with the id they expect.
  testing::waitFor([&] {
    auto p = receiver.Pending();
    id = p.FileID;
    return p.Present;
  });
  return id;
}

// Turns success into "ok", so that a failed ASSERT_EQ shows the actual error text.
std::string errorText(const Status& s) { return s.ok() ? std::string("ok") : s.error().text(); }

class FileTransferTest : public ::testing::Test {
 protected:
  void connect(PeerSideOptions aOptions = {}, PeerSideOptions bOptions = {}) {
    // Each side saves to its own folder unless the test gives another one.
    if (aOptions.destDir.empty()) aOptions.destDir = aIn;
    if (bOptions.destDir.empty()) bOptions.destDir = bIn;
    auto p = PeerPair::connect(aOptions, bOptions);
    ASSERT_TRUE(p.ok()) << p.error().text();
    pair = std::move(*p);
  }

  // Sends `path` from a to b in the background, accepts it on b and returns
  // the sender's result.
  Status sendAndAccept(const std::string& path, const std::string& name, std::int64_t size = 0,
                       const std::string& sha = "") {
    // The send blocks until the receiver's verdict, so it runs in the background while this thread
    // accepts the offer. get() below is called before the captured references go out of scope.
    auto result = std::async(std::launch::async, [&] {
      return pair->a->sender->SendFileFromPath({}, path, name, size, sha);
    });
    const std::string id = waitForOffer(*pair->b->receiver);
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(pair->b->receiver->Accept(id).ok());
    return result.get();
  }

  // a plays the sender by hand: offers and gets the receiver's answer.
  std::string offerByHand(std::int64_t size, const std::string& sha = "", const std::string& name = "x.bin") {
    // The id is in canonical text form. The offer is sent as a raw control message, with no sender
    // object involved.
    const std::string id = formatFileID(NewFileID());
    EXPECT_TRUE(pair->a->send({std::string(kFileOffer), id, name, size, sha, ""}).ok());
    return id;
  }

  // Members are initialised in declaration order, so tmp exists before the paths are built from
  // it. pair is destroyed first, so the peers stop before the other members go away.
  TempDir tmp;
  std::string src = tmp.file("src");
  std::string aIn = tmp.file("a-in");
  std::string bIn = tmp.file("b-in");
  std::unique_ptr<PeerPair> pair;

  void SetUp() override { std::filesystem::create_directories(src); }
};

TEST_F(FileTransferTest, SmallFilesArriveByteIdenticalInTheExpectedChunks) {
  // Shared with the logger, which the peers use until the fixture ends.
  struct Records {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  auto records = std::make_shared<Records>();
  PeerSideOptions bOptions;
  // The sink keeps its own reference to the records, so it stays valid for as long as the logger
  // is used.
  bOptions.logger = std::make_shared<Logger>(LogLevel::Info, std::vector<Logger::Sink>{[records](std::string_view line) {
                                               std::lock_guard lock(records->mu);
                                               records->lines.emplace_back(line);
                                             }});
  connect({}, bOptions);
  std::vector<std::pair<std::string, std::int64_t>> done;
  pair->b->receiver->SetOnDone([&](const std::string& path, std::int64_t bytes) { done.emplace_back(path, bytes); });
  const struct {
    std::int64_t size;
    std::uint64_t chunks;
  } cases[] = {{1, 1}, {16384, 1}, {16385, 2}, {3 * 16384 + 7, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "file-" + std::to_string(c.size) + ".dat";
    makeFile(src + "/" + name, c.size, c.size);
    // b's counter is cumulative across cases, so only the increase for this file is compared.
    const auto before = pair->b->binaryMessages.load();
    ASSERT_EQ(errorText(sendAndAccept(src + "/" + name, name)), "ok");
    EXPECT_EQ(pair->b->binaryMessages.load() - before, c.chunks);
    EXPECT_TRUE(sameContent(src + "/" + name, bIn + "/" + name));
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back(), std::make_pair(bIn + "/" + name, c.size));
    // The logger sink may still be appending, so the records are read under their lock.
    std::lock_guard lock(records->mu);
    const auto& log = records->lines;
    const std::string record = "msg=\"file received\" path=" + bIn + "/" + name + " bytes=" + std::to_string(c.size);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(record) != std::string::npos;
    })) << record;
  }
  // One file per case and no other entries, so no partial file was left behind.
  EXPECT_EQ(listDir(bIn).size(), std::size(cases));  // no temporary files left
}

TEST_F(FileTransferTest, HundredMegabytesArriveByteIdentical) {
  connect();
  // With 16384-byte chunks, 100000123 bytes give 6103 full chunks and one of 8571 bytes, 6104 in
  // all.
  constexpr std::int64_t kSize = 100 * 1000 * 1000 + 123;
  makeFile(src + "/big.bin", kSize, 7);
  // Both directions at once share the channel: b also sends a file to a.
  makeFile(src + "/small.bin", 200000, 8);
  // a accepts the reverse offer on its own thread, because the big transfer blocks this thread.
  auto reverse = std::async(std::launch::async, [&] {
    const std::string id = waitForOffer(*pair->a->receiver);
    return pair->a->receiver->Accept(id);
  });
  auto back = std::async(std::launch::async, [&] {
    return pair->b->sender->SendFileFromPath({}, src + "/small.bin", "small.bin", 0, "");
  });
  ASSERT_EQ(errorText(sendAndAccept(src + "/big.bin", "big.bin")), "ok");
  // b's binary count holds only big.bin's chunks, because the chunks of small.bin are sent to a.
  EXPECT_EQ(pair->b->binaryMessages.load(), static_cast<std::uint64_t>(fileChunkCount(kSize)));
  EXPECT_EQ(std::filesystem::file_size(bIn + "/big.bin"), static_cast<std::uintmax_t>(kSize));
  EXPECT_TRUE(sameContent(src + "/big.bin", bIn + "/big.bin"));
  EXPECT_EQ(errorText(reverse.get()), "ok");
  EXPECT_EQ(errorText(back.get()), "ok");
  EXPECT_TRUE(sameContent(src + "/small.bin", aIn + "/small.bin"));
}

TEST_F(FileTransferTest, WrongOfferedDigestLeavesNoFile) {
  connect();
  makeFile(src + "/f.bin", 40000);
  // The offered digest cannot match the content, so the receiver fails the check at the end.
  const Status s = sendAndAccept(src + "/f.bin", "f.bin", 40000, std::string(64, '0'));
  EXPECT_EQ(errorText(s), "SHA-256 не совпал");
  // The failed file is removed completely, leaving the folder empty.
  EXPECT_TRUE(listDir(bIn).empty());
}

TEST_F(FileTransferTest, ExistingNamesAreKeptAndNumbered) {
  std::filesystem::create_directories(bIn);
  testing::writeFile(bIn + "/report.pdf", "old");
  testing::writeFile(bIn + "/report (1).pdf", "older");
  connect();
  makeFile(src + "/report.pdf", 5000);
  ASSERT_EQ(errorText(sendAndAccept(src + "/report.pdf", "report.pdf")), "ok");
  EXPECT_EQ(testing::readFile(bIn + "/report.pdf"), "old");
  EXPECT_EQ(testing::readFile(bIn + "/report (1).pdf"), "older");
  // Both existing files are kept, and the new file takes the first free number.
  EXPECT_TRUE(sameContent(src + "/report.pdf", bIn + "/report (2).pdf"));
}

// The receiver's checks of the chunk stream, driven packet by packet.
TEST_F(FileTransferTest, ChunkStreamChecks) {
  connect();
  pair->a->playByHand();
  // Two full chunks plus a 100-byte tail give 32868 bytes and 3 chunks.
  std::vector<std::uint8_t> full(16384, 0xAB), tail(100, 0xCD);
  std::vector<std::uint8_t> content(full);
  content.insert(content.end(), full.begin(), full.end());
  content.insert(content.end(), tail.begin(), tail.end());
  Sha256 h;
  h.update(content);
  const std::string digest = h.finishHex();
  // An upper-case copy of the digest checks that the comparison ignores case.
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Packet {
    int index;
    // Every packet claims 3 chunks unless a case overrides that.
    int total = 3;
    bool empty = false;
    bool foreignID = false;
  };
  const struct {
    const char* name;
    std::string sha;
    std::vector<Packet> packets;
    const char* type;
    const char* reason;
  } cases[] = {
      {"in order", digest, {{0}, {1}, {2}}, "file_done", ""},
      {"digest in upper case", upper, {{0}, {1}, {2}}, "file_done", ""},
      {"no digest offered", "", {{0}, {1}, {2}}, "file_done", ""},
      {"foreign packet ignored", digest, {{0}, {1, 3, false, true}, {1}, {2}}, "file_done", ""},
      {"repeated chunk", digest, {{0}, {1}, {1}}, "file_error", "ошибка порядка данных"},
      {"early chunk", digest, {{0}, {2}}, "file_error", "ошибка порядка данных"},
      {"wrong total", digest, {{0}, {1, 4}}, "file_error", "неверное количество чанков"},
      {"empty chunk", digest, {{0}, {1, 3, true}}, "file_error", "пустой чанк"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is used in every case, so a case that succeeds removes x.bin before the next
    // case runs.
    const std::string id = offerByHand(static_cast<std::int64_t>(content.size()), c.sha, "x.bin");
    ASSERT_EQ(waitForOffer(*pair->b->receiver), id);
    ASSERT_TRUE(pair->b->receiver->Accept(id).ok());
    auto accept = pair->a->next();
    ASSERT_TRUE(accept);
    EXPECT_EQ(accept->Type, "file_accept");
    EXPECT_EQ(accept->FileID, id);
    for (const Packet& p : c.packets) {
      // A foreign packet carries a fresh id and must not advance or break the transfer under test.
      const FileID fid = p.foreignID ? NewFileID() : *parseFileID(id);
      std::span<const std::uint8_t> data(content);
      // The slice starts at index*16384 and is cut to at most one chunk. For index 2 that means
      // offset 32768 and the remaining 100 bytes.
      data = data.subspan(static_cast<std::size_t>(p.index) * 16384);
      data = data.first(std::min<std::size_t>(data.size(), 16384));
      if (p.empty) data = {};
      ASSERT_TRUE(pair->a->peer->SendBinary(BuildFileChunkPacket(fid, p.index, p.total, data)).ok());
    }
    auto verdict = pair->a->next();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->Type, c.type);
    EXPECT_EQ(verdict->FileID, id);
    EXPECT_EQ(verdict->Reason, c.reason);
    if (std::string(c.type) == "file_done") {
      EXPECT_EQ(listDir(bIn), std::vector<std::string>{"x.bin"});
      EXPECT_EQ(testing::readFile(bIn + "/x.bin"), std::string(content.begin(), content.end()));
      std::filesystem::remove(bIn + "/x.bin");
    } else {
      // Every failed stream leaves neither the final file nor a partial one.
      EXPECT_TRUE(listDir(bIn).empty());
    }
  }
}

TEST_F(FileTransferTest, OfferChecks) {
  connect();
  pair->a->playByHand();
  const struct {
    const char* name;
    std::string id;
    std::string fileName;
    std::int64_t size;
    const char* reply;   // nullptr: no answer
    const char* reason;  // or the stored name when it waits
  } cases[] = {
      {"empty", formatFileID(NewFileID()), "a.txt", 0, "file_reject", "пустой файл"},
      {"negative", formatFileID(NewFileID()), "a.txt", -5, "file_reject", "пустой файл"},
      {"one byte over", formatFileID(NewFileID()), "a.txt", kMaxFileSize + 1, "file_reject", "файл слишком большой"},
      {"largest", formatFileID(NewFileID()), "a.txt", kMaxFileSize, nullptr, "a.txt"},
      {"braced id", "{" + formatFileID(NewFileID()) + "}", "b.txt", 10, nullptr, "b.txt"},
      {"unsafe name", formatFileID(NewFileID()), "..\\evil:name", 10, nullptr, "__evil_name"},
      {"empty name", formatFileID(NewFileID()), "", 10, nullptr, "file.bin"},
      {"dot name", formatFileID(NewFileID()), ".", 10, nullptr, "file.bin"},
      {"malformed id", "1234", "a.txt", 10, nullptr, nullptr},
      {"empty id", "", "a.txt", 10, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pair->a->send({"file_offer", c.id, c.fileName, c.size, "", ""}).ok());
    // A case either gets an immediate answer, or waits with a stored name, or is dropped without
    // any reply.
    if (c.reply != nullptr) {
      auto answer = pair->a->next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->Type, c.reply);
      EXPECT_EQ(answer->FileID, c.id);
      EXPECT_EQ(answer->Reason, c.reason);
      EXPECT_FALSE(pair->b->receiver->Pending().Present);
    } else if (c.reason != nullptr) {
      ASSERT_EQ(waitForOffer(*pair->b->receiver), c.id);
      const PendingFile p = pair->b->receiver->Pending();
      EXPECT_EQ(p.FileName, c.reason);
      EXPECT_EQ(p.FileSize, c.size);
      // Clears the waiting offer, so that the next case is not answered as busy.
      pair->b->receiver->Reset();
    } else {
      // A malformed or empty id gets no reply within 300 ms, and nothing is left waiting.
      EXPECT_FALSE(pair->a->next(300ms));
      EXPECT_FALSE(pair->b->receiver->Pending().Present);
    }
  }
}

TEST_F(FileTransferTest, BusyWhileAnOfferWaitsAndWhileAFileArrives) {
  connect();
  makeFile(src + "/one.bin", 100);
  makeFile(src + "/two.bin", 100);
  auto first = std::async(std::launch::async, [&] {
    return pair->a->sender->SendFileFromPath({}, src + "/one.bin", "one.bin", 0, "");
  });
  const std::string id = waitForOffer(*pair->b->receiver);
  // A second offer made while the first is still waiting is rejected as busy, and the first offer
  // stays pending.
  EXPECT_EQ(errorText(pair->a->sender->SendFileFromPath({}, src + "/two.bin", "two.bin", 0, "")),
            "получатель отклонил файл: занято");
  EXPECT_EQ(pair->b->receiver->Pending().FileID, id);
  ASSERT_TRUE(pair->b->receiver->Accept(id).ok());
  EXPECT_EQ(errorText(first.get()), "ok");

  // During a transfer (a plays the sender by hand and stops after one chunk).
  pair->a->playByHand();
  // Once accepted, this offer stays in progress because a sends none of its chunks. So the next
  // offer meets a busy receiver.
  const std::string busyID = offerByHand(3 * 16384);
  ASSERT_EQ(waitForOffer(*pair->b->receiver), busyID);
  ASSERT_TRUE(pair->b->receiver->Accept(busyID).ok());
  EXPECT_EQ(pair->a->next()->Type, "file_accept");
  const std::string other = offerByHand(10);
  auto answer = pair->a->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "file_reject");
  EXPECT_EQ(answer->FileID, other);
  EXPECT_EQ(answer->Reason, "занято");
}

TEST_F(FileTransferTest, RejectionsAndRemoteErrors) {
  connect();
  makeFile(src + "/f.bin", 100);
  const struct {
    const char* name;
    bool byUser;  // through Reject on b's receiver; else b answers by hand
    const char* type;
    const char* reason;
    const char* want;
  } cases[] = {
      {"user reason", true, "file_reject", "не сейчас", "получатель отклонил файл: не сейчас"},
      {"user without reason", true, "file_reject", "  ", "получатель отклонил файл: отклонено"},
      {"reject without reason", false, "file_reject", "", "получатель отклонил файл"},
      {"error without reason", false, "file_error", " ", "ошибка приема файла на удаленном ПК"},
      {"error with reason", false, "file_error", "диск полон", "диск полон"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument is switched for each case according to byUser.
    pair->b->playByHand(!c.byUser);
    auto result = std::async(std::launch::async, [&] {
      return pair->a->sender->SendFileFromPath({}, src + "/f.bin", "f.bin", 0, "");
    });
    if (c.byUser) {
      const std::string id = waitForOffer(*pair->b->receiver);
      ASSERT_TRUE(pair->b->receiver->Reject(id, c.reason).ok());
      // After the first reject nothing is pending, so a second reject fails.
      EXPECT_EQ(pair->b->receiver->Reject(id, c.reason).error().text(), "нет ожидающего файла");
    } else {
      auto offer = pair->b->next();
      ASSERT_TRUE(offer);
      // The reason is padded or empty in some cases, so the sender's fallback text is what gets
      // checked.
      ASSERT_TRUE(pair->b->send({c.type, offer->FileID, "", 0, "", c.reason}).ok());
    }
    EXPECT_EQ(errorText(result.get()), c.want);
  }
  // Empty or blank ids are refused before any state is looked up.
  EXPECT_EQ(pair->b->receiver->Reject("", "x").error().text(), "file_id обязателен");
  EXPECT_EQ(pair->b->receiver->Accept(" ").error().text(), "file_id обязателен");
}

TEST_F(FileTransferTest, SenderWaits) {
  PeerSideOptions aOptions;
  // Long enough for b's hand-made answers to arrive on a busy machine.
  aOptions.sender = {.acceptTimeout = 2s, .resultTimeout = 1s};
  connect(aOptions);
  pair->b->playByHand();
  makeFile(src + "/f.bin", 20000);
  auto send = [&](std::stop_token stop = {}) {
    return std::async(std::launch::async, [&, stop] {
      return pair->a->sender->SendFileFromPath(stop, src + "/f.bin", "f.bin", 0, "");
    });
  };

  // No answer at all.
  auto silent = send();
  EXPECT_EQ(errorText(silent.get()), "таймаут ожидания подтверждения файла");
  // Takes the unanswered offer off b's queue, so the next case reads its own offer.
  ASSERT_TRUE(pair->b->next());

  // Cancelled while waiting for the answer.
  std::stop_source cancel;
  auto cancelled = send(cancel.get_token());
  ASSERT_TRUE(pair->b->next());
  cancel.request_stop();
  // A cancelled wait reports the same text as a timeout.
  EXPECT_EQ(errorText(cancelled.get()), "таймаут ожидания подтверждения файла");

  // A "file_done" before the accept and a reply for another id are ignored;
  // after the chunks, no verdict within the wait is a success.
  const auto before = pair->b->binaryMessages.load();
  auto accepted = send();
  auto offer = pair->b->next();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->FileName, "f.bin");
  EXPECT_EQ(offer->FileSize, 20000);
  EXPECT_EQ(offer->FileSHA256, sha256Of(src + "/f.bin"));
  // The offered id is already in canonical form: parsing it and formatting it again gives the same
  // text.
  EXPECT_EQ(offer->FileID, formatFileID(*parseFileID(offer->FileID)));
  ASSERT_TRUE(pair->b->send({"file_done", offer->FileID, "", 0, "", ""}).ok());
  ASSERT_TRUE(pair->b->send({"file_reject", formatFileID(NewFileID()), "", 0, "", "чужой"}).ok());
  ASSERT_TRUE(pair->b->send({"file_accept", offer->FileID, "", 0, "", ""}).ok());
  // The early file_done and the reply for a foreign id are skipped. After the accept,
  // resultTimeout passes with no verdict, and that counts as success.
  EXPECT_EQ(errorText(accepted.get()), "ok");
  // 20000 bytes give one chunk of 16384 and one of 3616.
  EXPECT_TRUE(testing::waitFor([&] { return pair->b->binaryMessages.load() - before == 2; }));
}

TEST_F(FileTransferTest, SenderRefusesBeforeSendingAnything) {
  connect();
  pair->b->playByHand();
  makeFile(src + "/f.bin", 100);
  testing::writeFile(src + "/empty.bin", "");
  const std::string digest(64, 'a');
  const struct {
    const char* name;
    std::string path;
    std::int64_t size;
    std::string sha;
    const char* want;  // prefix of the error
  } cases[] = {
      {"one byte over the limit", src + "/f.bin", kMaxFileSize + 1, digest, "файл слишком большой для текущего протокола"},
      {"empty file", src + "/empty.bin", 0, "", "пустой файл"},
      {"missing file", src + "/missing.bin", 0, "", "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = pair->a->sender->SendFileFromPath({}, c.path, "f.bin", c.size, c.sha);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(startsWith(s.error().text(), c.want)) << s.error().text();
  }
  // None of the refused sends put anything on the wire.
  EXPECT_FALSE(pair->b->next(300ms));

  // The largest file is offered with its size as given.
  auto largest = std::async(std::launch::async, [&] {
    // The stated size is used as given and is not checked against the real 100-byte file.
    return pair->a->sender->SendFileFromPath({}, src + "/f.bin", "f.bin", kMaxFileSize, digest);
  });
  auto offer = pair->b->next();
  ASSERT_TRUE(offer);
  // This is kMaxFileSize, 65535 chunks of 16384 bytes.
  EXPECT_EQ(offer->FileSize, 1073725440);
  EXPECT_EQ(offer->FileSHA256, digest);
  ASSERT_TRUE(pair->b->send({"file_reject", offer->FileID, "", 0, "", "нет"}).ok());
  EXPECT_EQ(errorText(largest.get()), "получатель отклонил файл: нет");

  // A sender with no peer, and one whose peer was cleared, both fail before they open the file.
  FileSender detached(nullptr);
  EXPECT_EQ(errorText(detached.SendFileFromPath({}, src + "/f.bin", "f.bin", 0, "")), "нет активного подключения");
  pair->a->sender->SetPeer(nullptr);
  EXPECT_EQ(errorText(pair->a->sender->SendFileFromPath({}, src + "/f.bin", "f.bin", 0, "")),
            "нет активного подключения");
}

TEST_F(FileTransferTest, OfferExpires) {
  PeerSideOptions bOptions;
  bOptions.receiver.offerTimeout = 1s;
  connect({}, bOptions);
  makeFile(src + "/f.bin", 100);
  auto result = std::async(std::launch::async, [&] {
    return pair->a->sender->SendFileFromPath({}, src + "/f.bin", "f.bin", 0, "");
  });
  const std::string id = waitForOffer(*pair->b->receiver);
  // When the 1 s offer timeout passes, the sender gets a rejection, and the pending offer is
  // cleared.
  EXPECT_EQ(errorText(result.get()), "получатель отклонил файл: таймаут подтверждения");
  EXPECT_FALSE(pair->b->receiver->Pending().Present);
  EXPECT_EQ(errorText(pair->b->receiver->Accept(id)), "нет ожидающего файла");

  // Rejected at once: the expiry that follows sends nothing more.
  pair->a->playByHand();
  const std::string rejected = offerByHand(10);
  ASSERT_EQ(waitForOffer(*pair->b->receiver), rejected);
  ASSERT_TRUE(pair->b->receiver->Reject(rejected, "").ok());
  auto answer = pair->a->next();
  ASSERT_TRUE(answer);
  // An empty reason is sent as the default rejection reason.
  EXPECT_EQ(answer->Reason, "отклонено");
  // Waits longer than the 1 s offer timeout to show that the expiry sends no second message.
  EXPECT_FALSE(pair->a->next(1500ms));
}

TEST_F(FileTransferTest, ResetMidTransferLeavesNothing) {
  connect();
  pair->a->playByHand();
  const std::string id = offerByHand(3 * 16384);
  ASSERT_EQ(waitForOffer(*pair->b->receiver), id);
  ASSERT_TRUE(pair->b->receiver->Accept(id).ok());
  EXPECT_EQ(pair->a->next()->Type, "file_accept");
  const std::vector<std::uint8_t> data(16384, 1);
  const FileID fid = *parseFileID(id);
  ASSERT_TRUE(pair->a->peer->SendBinary(BuildFileChunkPacket(fid, 0, 3, data)).ok());
  ASSERT_TRUE(testing::waitFor([&] {
    std::error_code ec;
    // Polls until the first chunk is on disk under the .part name.
    return std::filesystem::file_size(bIn + "/x.bin.part", ec) == 16384;
  }));
  EXPECT_TRUE(std::filesystem::exists(bIn + "/x.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(bIn + "/x.bin"));

  pair->b->receiver->Reset();
  // Reset removes the partial file.
  EXPECT_TRUE(listDir(bIn).empty());
  ASSERT_TRUE(pair->a->peer->SendBinary(BuildFileChunkPacket(fid, 1, 3, data)).ok());
  ASSERT_TRUE(pair->a->peer->SendBinary(BuildFileChunkPacket(fid, 2, 3, data)).ok());
  // Chunks that arrive after Reset are ignored, and no verdict is sent back.
  EXPECT_FALSE(pair->a->next(500ms));
  EXPECT_TRUE(listDir(bIn).empty());
  // Idle again: the next offer waits for a decision.
  const std::string next = offerByHand(10);
  EXPECT_EQ(waitForOffer(*pair->b->receiver), next);
}

TEST_F(FileTransferTest, AcceptFailuresRejectTheOffer) {
  connect();
  pair->b->playByHand();
  testing::writeFile(tmp.file("not-a-dir"), "x");
  const std::string full = tmp.file("full");
  std::filesystem::create_directories(full);
  // Fills every numbered name from 0 to 999, so the receiver can find no free file name.
  for (int n = 0; n <= 999; ++n) testing::writeFile(numberedPath(full + "/x.bin", n), "");
  const struct {
    const char* name;
    std::string dir;
    const char* reason;
  } cases[] = {
      {"folder cannot be created", tmp.file("not-a-dir") + "/in", "не удалось создать папку"},
      {"all names taken", full, "не удалось создать файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A standalone receiver with the failing folder answers through b's peer, so its verdict
    // arrives on a.
    FileReceiver receiver(nullptr, c.dir);
    const std::string id = formatFileID(NewFileID());
    receiver.HandleControl(pair->b->peer, {"file_offer", id, "x.bin", 10, "", ""});
    ASSERT_TRUE(receiver.Pending().Present);
    // The accept fails, clears the pending offer, and sends a rejection that gives the reason.
    EXPECT_FALSE(receiver.Accept(id).ok());
    EXPECT_FALSE(receiver.Pending().Present);
    auto answer = pair->a->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Type, "file_reject");
    EXPECT_EQ(answer->FileID, id);
    EXPECT_EQ(answer->Reason, c.reason);
  }
  // No file was created among the 1000 existing ones.
  EXPECT_EQ(listDir(full).size(), 1000u);
}

}  // namespace
}  // namespace korvel
