// GET "/stream.mjpg" and the upload routes against the real server.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "core/subprocess.h"
#include "support.h"
#include "ui_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::UiServer;

// Delimiter and header that open each JPEG part in the default layout. The tests expect it before
// the first image and again right after every image.
const std::string kPartHead = "--frame\r\nContent-Type: image/jpeg\r\n\r\n";

// Reads chunked-encoding chunks off a stream connection.
class ChunkReader {
 public:
  // The reader keeps a reference, so the RawConn must outlive it. buf_ holds bytes read past the
  // last whole chunk.
  explicit ChunkReader(RawConn& c) : c_(c) {}

  // The next chunk's payload, or nullopt when none arrives in `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        // The size line is hex, so "1a\r\n" gives len 26.
        std::size_t len = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // A chunk is cut out only once the size line, the payload and its trailing CRLF are all
        // buffered (eol + 2 + len + 2 bytes). A partial chunk stays in buf_ for the next read.
        if (buf_.size() >= eol + 2 + len + 2) {
          std::string payload = buf_.substr(eol + 2, len);
          EXPECT_EQ(buf_.substr(eol + 2 + len, 2), "\r\n");
          buf_.erase(0, eol + 2 + len + 2);
          return payload;
        }
      }
      // The time left is recomputed on each pass, so the total wait never goes past the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      bool eof = false;
      buf_ += c_.readSome(left, &eof);
      // EOF yields nullopt even when buf_ still holds part of a chunk.
      if (eof) return std::nullopt;
    }
  }

 private:
  RawConn& c_;
  std::string buf_;
};

// The filler grows with n (1000 + n bytes of a letter picked by n % 26) between fixed start and
// end bytes, so every frame differs in both content and length.
std::vector<std::uint8_t> fakeJpeg(int n) {
  std::string s = "\xff\xd8 frame " + std::to_string(n) + " " + std::string(1000 + n, static_cast<char>('a' + n % 26)) + "\xff\xd9";
  return {s.begin(), s.end()};
}
std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Exact header block every stream must open with. openStream reads exactly this many bytes, so
// none of the first chunk is consumed.
const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";

// Opens a stream and reads its header block; what follows stays unread.
std::unique_ptr<RawConn> openStream(UiServer& ui, std::string* headers = nullptr) {
  auto c = std::make_unique<RawConn>(ui.port());
  c->sendAll("GET /stream.mjpg HTTP/1.1\r\nHost: " + ui.addr() + "\r\n\r\n");
  // Reading an exact byte count leaves any chunk bytes that arrived in the same packet in the
  // connection's pending buffer for the ChunkReader.
  std::string head = c->readExactly(kStreamHead.size(), 5s);
  EXPECT_EQ(head, kStreamHead);
  if (headers) *headers = head;
  return c;
}

TEST(UiStream, HeadersThenNothingUntilTheFirstFrame) {
  UiServer ui;
  std::string headers;
  auto c = openStream(ui, &headers);
  EXPECT_NE(headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Connection: keep-alive\r\n"), std::string::npos);
  ChunkReader r(*c);
  // Nothing arrives in 300 ms, so the server sends no part before the store holds a frame.
  EXPECT_FALSE(r.next(300ms));

  auto f1 = fakeJpeg(1);
  ui.store().SetFrame(f1, 640, 480);
  auto part = r.next(2s);
  ASSERT_TRUE(part);
  // The image is followed at once by the next part's delimiter and header.
  EXPECT_EQ(*part, kPartHead + str(f1) + "\r\n" + kPartHead);

  auto f2 = fakeJpeg(2);
  ui.store().SetFrame(f2, 640, 480);
  part = r.next(2s);
  ASSERT_TRUE(part);
  // From the second frame on, the chunk starts straight with image bytes, because the delimiter
  // went out right after the previous image.
  EXPECT_EQ(*part, str(f2) + "\r\n" + kPartHead);
  // An unchanged store sends nothing more.
  EXPECT_FALSE(r.next(300ms));
}

// Ten frames are set back to back. The stream skips some of them, so fewer than ten parts arrive,
// and the last part sent is the newest frame.
TEST(UiStream, FramesFasterThanThePeriodCoalesceToTheNewest) {
  UiServer ui;
  auto c = openStream(ui);
  ChunkReader r(*c);
  ui.store().SetFrame(fakeJpeg(0), 1, 1);
  // The first frame is drained so that every later part comes from the burst.
  ASSERT_TRUE(r.next(2s));
  for (int i = 1; i <= 10; ++i) ui.store().SetFrame(fakeJpeg(i), 1, 1);
  std::vector<std::string> parts;
  while (auto p = r.next(300ms)) parts.push_back(*p);
  ASSERT_FALSE(parts.empty());
  EXPECT_LT(parts.size(), 10u);
  EXPECT_EQ(parts.back(), str(fakeJpeg(10)) + "\r\n" + kPartHead);
}

// A frame set before connecting goes out at once to each new stream, and each stream opens with
// its own delimiter.
TEST(UiStream, NewStreamGetsTheCurrentFrameAndEachStreamIsIndependent) {
  UiServer ui;
  ui.store().SetFrame(fakeJpeg(7), 1, 1);
  auto a = openStream(ui);
  auto b = openStream(ui);
  ChunkReader ra(*a), rb(*b);
  EXPECT_EQ(ra.next(2s).value_or(""), kPartHead + str(fakeJpeg(7)) + "\r\n" + kPartHead);
  EXPECT_EQ(rb.next(2s).value_or(""), kPartHead + str(fakeJpeg(7)) + "\r\n" + kPartHead);
}

// In Ticker mode each chunk is one whole part: delimiter, headers including Content-Length, image
// and CRLF. The delimiter is not carried over from the previous chunk.
TEST(UiStream, TickerLayoutSendsWholeParts) {
  UiServer ui;
  ui.server().setStreamMode(AppServer::StreamMode::Ticker);
  auto c = openStream(ui);
  ChunkReader r(*c);
  // Even in Ticker mode nothing is sent before the first frame.
  EXPECT_FALSE(r.next(200ms));
  auto f = fakeJpeg(3);
  ui.store().SetFrame(f, 1, 1);
  auto part = r.next(2s);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) + "\r\n\r\n" +
                       str(f) + "\r\n");
}

TEST(UiStream, ClosingTheClientEndsTheHandler) {
  UiServer ui;
  {
    // Leaving this scope destroys the RawConn, which closes the client end of the stream while no
    // new frame is pending.
    auto c = openStream(ui);
    ui.store().SetFrame(fakeJpeg(1), 1, 1);
    ChunkReader r(*c);
    ASSERT_TRUE(r.next(2s));
    // The open stream is counted as one open connection while it lives.
    EXPECT_EQ(ui.server().openConnections(), 1u);
  }
  // Closed with no new frame: the handler notices at its next wait.
  EXPECT_TRUE(testing::waitFor([&] { return ui.server().openConnections() == 0; }, 5s));
  // Other requests were served all along.
  EXPECT_EQ(testing::httpRequest(ui.port(), "GET", "/api/state").status, 200);
}

// ---- uploads ----

std::string sha256Hex(std::string_view data) {
  // Lowercase hex of SHA-256: 32 digest bytes give 64 characters. buf holds two hex digits plus
  // the terminating NUL.
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// size starts at -1 so an unfilled record is distinguishable from an empty file.
struct Upload {
  std::string path, name, digest;
  std::int64_t size = -1;
};

class UploadTest : public ::testing::Test {
 protected:
  // One recording lambda fills both the viewer and host slots, so uploads from any route land in
  // one list. The handler runs on a server thread, which is why every access takes mu. The lambda
  // reorders sha before size to match Upload's field order.
  void SetUp() override {
    auto record = [this](const std::string& path, const std::string& name, std::int64_t size, const std::string& sha) {
      std::lock_guard lock(mu);
      uploads.push_back({path, name, sha, size});
      return okStatus();
    };
    ui.server().SetViewerFileSendHandler(record);
    ui.server().SetHostFileSendHandler(record);
  }

  // Waits up to 10 s for any upload and returns the oldest one. Cases that post more than once
  // clear the list between posts.
  std::optional<Upload> waitUpload() {
    if (!testing::waitFor([&] {
          std::lock_guard lock(mu);
          return !uploads.empty();
        }, 10s)) {
      return std::nullopt;
    }
    std::lock_guard lock(mu);
    return uploads.front();
  }

  // Counts entries in the outgoing folder. A folder that does not exist sets ec and counts as 0.
  std::size_t filesStored() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(outgoing, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }

  // Member order matters. tmp and TMPDIR are set before ui is built, so uploads go under
  // tmp/KORVEL/outgoing. Destruction runs in reverse, stopping the server before TMPDIR is
  // restored and the folder is removed.
  testing::TempDir tmp{"korvel-upload"};
  testing::ScopedEnv env{"TMPDIR", tmp.path().c_str()};
  std::string outgoing = tmp.path() + "/KORVEL/outgoing";
  UiServer ui;
  std::mutex mu;
  std::vector<Upload> uploads;
};

// The body is built with two parts: a "note" field first, so the server must skip parts that are
// not the file, then the named field, with a filename only when one is given. The boundary is
// always XyZ.
std::string form(const std::string& field, const std::optional<std::string>& filename, const std::string& content) {
  std::string disp = "Content-Disposition: form-data; name=\"" + field + "\"";
  if (filename) disp += "; filename=\"" + *filename + "\"";
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\n" + disp + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

testing::HttpResponse postForm(int port, const std::string& path, const std::string& body) {
  return testing::httpRequest(port, "POST", path, body, {"Content-Type: multipart/form-data; boundary=XyZ"});
}

TEST_F(UploadTest, StoresHashesAndHandsOver) {
  // The content holds boundary look-alikes: "--XyZ" mid-line, "\r\n-XyZ" and "\r\n--Xy". Only a
  // full CRLF--XyZ may end a part, or the size and digest would come out short.
  std::string content = "line one --XyZ mid-line is content\r\n-XyZ\r\n--Xy\r\n\r\n--Xy";
  auto r = postForm(ui.port(), "/api/viewer/files/send", form("file", "dir/sub/report.txt", content));
  EXPECT_EQ(r.status, 202);
  // A successful upload answers 202 with an empty body before the handover is checked.
  EXPECT_EQ(r.body, "");
  auto u = waitUpload();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "dir/sub/report.txt");
  EXPECT_EQ(u->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(u->digest, sha256Hex(content));
  // The handed-over name keeps the client's folders, while the stored file is
  // outgoing/<digits>_<last name component>.
  EXPECT_TRUE(std::regex_match(u->path, std::regex(outgoing + "/[0-9]+_report\\.txt")));
  EXPECT_EQ(testing::readFile(u->path), content);
}

// A blank or empty filename becomes file.bin, and surrounding spaces are trimmed. The handed-over
// name keeps path parts, while the stored name keeps only what follows the last / or \. With "/"
// nothing follows, so the stored name falls back to file.bin while the handed-over name stays "/".
TEST_F(UploadTest, NameCases) {
  struct Case {
    std::string route;
    std::optional<std::string> filename;
    std::string content;
    std::string wantName, wantStored;
  } cases[] = {
      {"/api/files/send", "  ", "x", "file.bin", "file\\.bin"},
      {"/api/host/files/send", "", "", "file.bin", "file\\.bin"},
      {"/api/viewer/files/send", " a b.txt ", "abc", "a b.txt", "a b\\.txt"},
      {"/api/files/send", "../../etc/passwd", "p", "../../etc/passwd", "passwd"},
      {"/api/files/send", "C:\\Users\\me\\pic.png", "p", "C:\\\\Users\\\\me\\\\pic.png", "pic\\.png"},
      {"/api/files/send", "/", "p", "/", "file\\.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename.value_or("<none>"));
    {
      std::lock_guard lock(mu);
      uploads.clear();
    }
    // Quotes in the form escape backslashes.
    std::string fname = c.filename ? std::regex_replace(*c.filename, std::regex("\\\\"), "\\\\") : "";
    auto r = postForm(ui.port(), c.route, form("file", c.filename ? std::optional(fname) : std::nullopt, c.content));
    ASSERT_EQ(r.status, 202) << r.body;
    auto u = waitUpload();
    ASSERT_TRUE(u);
    // wantName writes each backslash doubled. This pattern matches a pair and replaces it with one
    // backslash, so "C:\\Users" compares as C:\Users.
    EXPECT_EQ(u->name, std::regex_replace(c.wantName, std::regex("\\\\\\\\"), "\\"));
    EXPECT_EQ(u->size, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(u->digest, sha256Hex(c.content));
    // wantStored is a regex fragment, hence the escaped dots.
    EXPECT_TRUE(std::regex_match(u->path, std::regex(outgoing + "/[0-9]+_" + c.wantStored))) << u->path;
  }
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Two error texts are expected. "File not found in request" covers a body with no "file" part
// carrying a filename. "Could not read file" covers a wrong content type, a missing boundary, a
// truncated body and an empty body. Each text ends with a newline.
TEST_F(UploadTest, Failures) {
  struct Case {
    std::string name, contentType, body;
    int status;
    std::string text;
  } cases[] = {
      {"other field name", "multipart/form-data; boundary=XyZ", form("upload", "a.txt", "x"), 400, "файл не найден в запросе"},
      {"file field without a file name", "multipart/form-data; boundary=XyZ", form("file", std::nullopt, "x"), 400,
       "файл не найден в запросе"},
      {"not multipart", "application/json", "{}", 400, "не удалось прочитать файл"},
      {"no boundary", "multipart/form-data", form("file", "a", "x"), 400, "не удалось прочитать файл"},
      {"body cut short", "multipart/form-data; boundary=XyZ", form("file", "a.txt", std::string(100000, 'z')).substr(0, 50000),
       400, "не удалось прочитать файл"},
      {"empty body", "multipart/form-data; boundary=XyZ", "", 400, "не удалось прочитать файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the cut-short case, Content-Length matches the 50000 bytes actually sent, so the server
    // sees a complete request whose closing boundary never comes.
    auto r = testing::httpRequest(ui.port(), "POST", "/api/files/send", c.body, {"Content-Type: " + c.contentType});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
    // No failure may leave a partial file in the outgoing folder.
    EXPECT_EQ(filesStored(), 0u) << "a failed upload left a file behind";
  }
  std::lock_guard lock(mu);
  // The handover never ran for any failure.
  EXPECT_TRUE(uploads.empty());
}

// With the host slot cleared, the route answers 503 before reading the upload body.
TEST_F(UploadTest, UnsetSlotAnswersBeforeReading) {
  ui.server().SetHostFileSendHandler(nullptr);
  auto r = postForm(ui.port(), "/api/host/files/send", form("file", "a", "x"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "передача файлов не настроена\n");
}

TEST_F(UploadTest, DirectoryThatCannotBeCreated) {
  // A plain file at TMPDIR/KORVEL keeps the outgoing folder from being created, which gives 500.
  testing::writeFile(tmp.path() + "/KORVEL", "a file where the folder should be");
  auto r = postForm(ui.port(), "/api/files/send", form("file", "a", "x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "не удалось создать временную папку\n");
}

// VmHWM is the process's peak resident set in kB. substr(6) skips the "VmHWM:" label, and stol
// skips the spaces and stops at " kB". Without that line, as off Linux, the result is -1.
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(UploadTest, LargeUploadStreamsToDiskWithBoundedMemory) {
  // 300 MiB is sent in 1 MiB pieces from a fixed seed and hashed as it goes. The declared
  // Content-Length is head + kSize + tail, so the server knows the full size up front.
  constexpr std::size_t kSize = 300u << 20;
  const long rssBefore = peakRssKiB();
  RawConn c(ui.port());
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  c.sendAll("POST /api/files/send HTTP/1.1\r\nHost: " + ui.addr() +
            "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
            std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head);
  std::mt19937_64 rng(42);
  std::string chunk(1 << 20, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // kSize is a whole number of 1 MiB chunks, so the loop sends exactly kSize bytes.
  for (std::size_t sent = 0; sent < kSize; sent += chunk.size()) {
    // Each rng draw fills 8 bytes, and 1 << 20 divides by 8.
    for (std::size_t i = 0; i < chunk.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    ASSERT_TRUE(c.sendAll(chunk));
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string expected;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    expected += b;
  }
  c.sendAll(tail);
  auto r = c.readResponse(60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  auto u = waitUpload();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size, static_cast<std::int64_t>(kSize));
  EXPECT_EQ(u->digest, expected);
  std::string out;
  // An outside sha256sum re-reads the stored file from disk; the first 64 characters of its output
  // are the hex digest.
  ASSERT_TRUE(runCollect({"sha256sum", u->path}, 60s, {}, &out).ok());
  EXPECT_EQ(out.substr(0, 64), expected);
  const long grown = peakRssKiB() - rssBefore;
  // Peak RSS may grow by less than 64 MiB during a 300 MiB body, so the server cannot have held
  // the body in memory. The test's own 1 MiB chunk is part of that peak.
  EXPECT_LT(grown, 64 * 1024) << "peak RSS grew by " << grown << " KiB for a 300 MB upload";
}

// With TMPDIR unset, uploads go under /tmp/KORVEL/outgoing. The stored file is removed afterwards
// because it lies outside any TempDir.
TEST(UiUploadTmpdir, DefaultsToTmp) {
  testing::ScopedEnv env("TMPDIR", nullptr);
  UiServer ui;
  std::string stored;
  ui.server().SetViewerFileSendHandler([&](const std::string& path, auto&, auto, auto&) {
    stored = path;
    return okStatus();
  });
  auto r = postForm(ui.port(), "/api/files/send", form("file", "tmpdir-default.txt", "x"));
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(testing::waitFor([&] { return !stored.empty(); }));
  EXPECT_EQ(stored.rfind("/tmp/KORVEL/outgoing/", 0), 0u) << stored;
  std::filesystem::remove(stored);
}

}  // namespace
}  // namespace korvel
