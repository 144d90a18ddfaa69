/*
 * Tests the ffmpeg-based VP8 pipeline: bitrate estimation, the exact encoder and decoder command
 * lines, IVF container writing, and splitting a JPEG byte stream into images. It also tests the
 * encoder and decoder processes themselves. The process tests either run small shell scripts in
 * place of ffmpeg, to force bad starts, bad headers and bad frame sizes, or use the ffmpeg found
 * by resolveFFmpegPath for a real round trip. In the round trip, each encoded frame is fed to the
 * decoder while a second thread collects the decoded JPEG pictures.
 */
#include "video/ffmpeg.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"
#include "test_util.h"
#include "video/imaging.h"

namespace korvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cases go outside normal ranges: quality 200 and 0, 1 fps, and a 3840x2160 stream at 60 fps.
// Each gives the exact rate the estimator must return.
TEST(VP8Bitrate, Estimates) {
  struct Case {
    int w, h, fps, quality, want;
  };
  const Case cases[] = {
      {1280, 720, 15, 88, 1391}, {1920, 1080, 30, 95, 6531}, {320, 180, 1, 10, 350},
      {3840, 2160, 60, 95, 30000}, {1280, 720, 15, 200, 1451}, {1280, 720, 15, 0, 725},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimateVP8BitrateKbps(c.w, c.h, c.fps, c.quality), c.want)
        << c.w << "x" << c.h << "@" << c.fps << " q" << c.quality;
  }
}

// The indexes checked below are 10 for the frame rate after -r, 31 for the key-frame interval
// after -g, 33 for the bitrate after -b:v and 39 for the buffer size after -bufsize. At 15 fps the
// interval is 30, twice the rate. The buffer size is twice the bitrate, 2782k for 1391k.
TEST(VP8EncoderArgs, ExactCommandLine) {
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s:v", "1280x720",
      "-r", "15", "-i", "pipe:0", "-an", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
      "-row-mt", "1", "-threads", "2", "-lag-in-frames", "0", "-error-resilient", "1", "-auto-alt-ref", "0",
      "-g", "30", "-b:v", "1391k", "-minrate", "1391k", "-maxrate", "1391k", "-bufsize", "2782k",
      "-f", "ivf", "pipe:1"};
  const auto got = vp8EncoderArgs(1280, 720, 15, 1391);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 43u);

  // Floors: 2 fps gives a key-frame interval of 10, not 4; 0 fps is 1; the
  // rate is at least 200k.
  auto low = vp8EncoderArgs(320, 180, 2, 100);
  EXPECT_EQ(low[10], "2");
  EXPECT_EQ(low[31], "10");
  EXPECT_EQ(low[33], "200k");
  // The buffer size follows the floored rate: 2 x 200k.
  EXPECT_EQ(low[39], "400k");
  auto zero = vp8EncoderArgs(320, 180, 0, 500);
  EXPECT_EQ(zero[10], "1");
  EXPECT_EQ(zero[31], "10");
}

TEST(VP8DecoderArgs, SingleThreadedDecoderAndEncoder) {
  const std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-f", "ivf", "-threads", "1",
                                         "-i", "pipe:0", "-an", "-f", "image2pipe", "-vcodec", "mjpeg",
                                         "-q:v", "5", "-threads", "1", "pipe:1"};
  EXPECT_EQ(vp8DecoderArgs(), want);
}

// The writer appends every span it is given to out and always succeeds. The arguments to
// writeIVFHeader are width, height and frame rate. The expected bytes show width 0 and height -5
// written as 1, frame rate 0 written as 1, and every field little-endian.
TEST(IVF, HeaderAndFrameBytes) {
  Bytes out;
  ByteWriter w = [&](std::span<const std::uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return okStatus();
  };
  ASSERT_TRUE(writeIVFHeader(w, 0, -5, 0));
  const Bytes header = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0', 1, 0, 1, 0,
                        1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(out, header);

  out.clear();
  // Width 4096 is 0x1000, written low byte first. Height 70000 does not fit in 16 bits, so only
  // its low 16 bits are kept.
  ASSERT_TRUE(writeIVFHeader(w, 4096, 70000, 30));
  EXPECT_EQ(out[12], 0x00);
  EXPECT_EQ(out[13], 0x10);
  EXPECT_EQ(out[14], 70000 & 0xFF);  // low 16 bits
  EXPECT_EQ(out[15], (70000 >> 8) & 0xFF);
  EXPECT_EQ(out[16], 30);

  out.clear();
  // A frame is written as a 12-byte header followed by the payload. The header holds a 4-byte
  // little-endian size (1000 = 0x03E8) and an 8-byte timestamp (7).
  Bytes frame(1000, 0xAB);
  ASSERT_TRUE(writeIVFFrame(w, frame, 7));
  ASSERT_EQ(out.size(), 1012u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), (Bytes{0xE8, 0x03, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 12, out.end()), frame);

  out.clear();
  // An empty frame writes nothing at all, not even a header.
  ASSERT_TRUE(writeIVFFrame(w, {}, 9));
  EXPECT_TRUE(out.empty());

  // An error from the writer comes back unchanged as the status.
  ByteWriter failing = [](std::span<const std::uint8_t>) { return Status(Error("broken pipe")); };
  auto st = writeIVFFrame(failing, frame, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "broken pipe");
}

// feed drops bytes before a start marker, hands each complete start-to-end image to the callback,
// and keeps the unfinished rest. Here 01 02 are dropped, one image is emitted, and FF D8 0C stays
// pending.
TEST(JPEGStreamSplitter, Examples) {
  JPEGStreamSplitter s;
  std::vector<Bytes> images;
  auto collect = [&](Bytes b) { images.push_back(std::move(b)); };

  s.feed(Bytes{0x01, 0x02, 0xFF, 0xD8, 0x0A, 0x0B, 0xFF, 0xD9, 0xFF, 0xD8, 0x0C}, collect);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], (Bytes{0xFF, 0xD8, 0x0A, 0x0B, 0xFF, 0xD9}));
  EXPECT_EQ(Bytes(s.pendingBytes().begin(), s.pendingBytes().end()), (Bytes{0xFF, 0xD8, 0x0C}));

  // The rest arrives in pieces, the end marker split across two reads.
  s.feed(Bytes{0x0D, 0xFF}, collect);
  EXPECT_EQ(images.size(), 1u);
  s.feed(Bytes{0xD9, 0xFF, 0xD8, 0xFF, 0xD9}, collect);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[1], (Bytes{0xFF, 0xD8, 0x0C, 0x0D, 0xFF, 0xD9}));
  EXPECT_EQ(images[2], (Bytes{0xFF, 0xD8, 0xFF, 0xD9}));  // end searched after the start marker
  EXPECT_EQ(s.pending(), 0u);

  // Without any start marker at most 2 bytes are kept, so a start split
  // across reads is still found.
  for (int i = 0; i < 100; ++i) s.feed(Bytes(1000, 0x55), collect);
  EXPECT_EQ(s.pending(), 2u);
  s.feed(Bytes{0x55, 0xFF}, collect);
  s.feed(Bytes{0xD8, 0x01, 0xFF, 0xD9}, collect);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[3], (Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xD9}));
}

// After the start marker and 63 MiB, the buffer holds 63*2^20+2 bytes. One more MiB takes it past
// 64 MiB, so everything is discarded and no image is produced.
TEST(JPEGStreamSplitter, DropsMoreThan64MiBWithoutAnEnd) {
  JPEGStreamSplitter s;
  int images = 0;
  s.feed(Bytes{0xFF, 0xD8}, [&](Bytes) { ++images; });
  const Bytes block(1 << 20, 0x00);
  for (int i = 0; i < 63; ++i) s.feed(block, [&](Bytes) { ++images; });
  EXPECT_EQ(s.pending(), 63u * (1 << 20) + 2);
  s.feed(block, [&](Bytes) { ++images; });  // now over 64 MiB: all dropped
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_EQ(images, 0);
}

// A stand-in for ffmpeg that misbehaves on purpose; real ffmpeg never does this
// on demand.
std::string fakeFFmpeg(const testing::TempDir& dir, const std::string& name, const std::string& script) {
  // Writes the script as an executable sh file in dir and returns its path, to be passed as the
  // ffmpeg path. Scripts that begin with head -c 16384 first swallow the one 64x64 RGBA frame,
  // 64*64*4 bytes, that start writes.
  const std::string path = dir.file(name);
  testing::writeFile(path, "#!/bin/sh\n" + script + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

Bytes greyFrame(int w, int h, std::uint8_t v = 0x80) {
  // w*h*4 bytes all equal to v, alpha included, so the frame is uniform grey.
  Bytes b(static_cast<std::size_t>(w) * h * 4, v);
  return b;
}

// Every case must fail to start, with an error that begins with wantPrefix. The missing-file case
// has an empty prefix, so only the failure itself is checked, and a path of spaces counts as
// empty. The scripts produce these error forms: stderr appended after EOF, a stream closed with
// nothing said, and a non-IVF header quoted with non-printable bytes escaped and stderr appended.
TEST(FFmpegVP8Encoder, StartFailures) {
  testing::TempDir dir;
  const Bytes frame = greyFrame(64, 64);
  struct Case {
    std::string path;
    int w, h;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"  ", 64, 64, "ffmpeg path is empty"},
      {"/usr/bin/ffmpeg", 15, 64, "invalid frame size: 15x64"},
      {"/usr/bin/ffmpeg", 64, 8, "invalid frame size: 64x8"},
      {fakeFFmpeg(dir, "silent", "head -c 16384 >/dev/null; echo 'no encoder here' >&2"), 64, 64,
       "ffmpeg failed to start vp8 stream: EOF: no encoder here"},
      {fakeFFmpeg(dir, "quiet", "exit 0"), 64, 64, "ffmpeg failed to start vp8 stream: "},
      {fakeFFmpeg(dir, "riff", "head -c 16384 >/dev/null; printf 'RIFF0123456789012345678901234567'; cat >/dev/null"),
       64, 64, "unexpected ffmpeg ivf header: \"RIFF\""},
      {fakeFFmpeg(dir, "binary", "head -c 16384 >/dev/null; echo oops >&2; "
                                 "printf '\\001\\002AB0123456789012345678901234567'; cat >/dev/null"),
       64, 64, "unexpected ffmpeg ivf header: \"\\x01\\x02AB\", stderr: oops"},
      {dir.file("missing"), 64, 64, ""},
  };
  for (const auto& c : cases) {
    auto enc = FFmpegVP8Encoder::start(discardLogger(), c.path, c.w, c.h, 15, 500, frame);
    ASSERT_FALSE(enc) << c.path;
    EXPECT_EQ(enc.error().text().substr(0, c.wantPrefix.size()), c.wantPrefix) << enc.error().text();
  }
}

TEST(FFmpegVP8Encoder, StartIsBoundedInTime) {
  testing::TempDir dir;
  // This script reads stdin forever and never answers, so only the 300 ms start timeout can end
  // start. The 5-second bound shows that no longer wait took its place.
  const std::string hang = fakeFFmpeg(dir, "hang", "cat >/dev/null");
  const auto started = std::chrono::steady_clock::now();
  auto enc = FFmpegVP8Encoder::start(discardLogger(), hang, 64, 64, 15, 500, greyFrame(64, 64),
                                     std::chrono::milliseconds(300));
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().text().find("ffmpeg failed to start vp8 stream: timed out"), std::string::npos)
      << enc.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Each script sends a 32-byte header starting with DKIF, then a 12-byte frame header with the
// table's size and a zero timestamp. start succeeds, and readEncodedFrame must then reject a size
// of 0 and a size above 26214400 (25 MiB).
TEST(FFmpegVP8Encoder, ImplausibleFrameSizes) {
  testing::TempDir dir;
  struct Case {
    const char* sizeBytes;  // printf escapes of the 4-byte little-endian size
    std::string want;
  };
  const Case cases[] = {
      {"\\000\\000\\000\\000", "invalid encoded frame size: 0"},
      {"\\001\\000\\220\\001", "invalid encoded frame size: 26214401"},
  };
  for (const auto& c : cases) {
    const std::string fake = fakeFFmpeg(
        dir, "sizes", std::string("head -c 16384 >/dev/null; printf 'DKIF0123456789012345678901234567'; printf '") +
                          c.sizeBytes + "\\000\\000\\000\\000\\000\\000\\000\\000'; cat >/dev/null");
    auto enc = FFmpegVP8Encoder::start(discardLogger(), fake, 64, 64, 15, 500, greyFrame(64, 64));
    ASSERT_TRUE(enc) << enc.error().text();
    auto frame = (*enc)->readEncodedFrame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().text(), c.want);
  }
  // The largest accepted size: 26214400 announced, then the stream ends early.
  const std::string fake = fakeFFmpeg(
      dir, "largest",
      "head -c 16384 >/dev/null; printf 'DKIF0123456789012345678901234567'; "
      "printf '\\000\\000\\220\\001\\000\\000\\000\\000\\000\\000\\000\\000abc'");
  // 26214400 passes the size check, so the only error left is the stream ending after three
  // payload bytes.
  auto enc = FFmpegVP8Encoder::start(discardLogger(), fake, 64, 64, 15, 500, greyFrame(64, 64));
  ASSERT_TRUE(enc) << enc.error().text();
  auto frame = (*enc)->readEncodedFrame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "unexpected EOF");
}

// Needs a real ffmpeg on the machine. The reader thread records each decoded picture's size under
// mu, while the main thread drives the encoder and decoder in lockstep.
TEST(FFmpegVP8, RealEncoderAndDecoderRoundTrip) {
  const std::string ffmpeg = resolveFFmpegPath(nullptr);
  ASSERT_FALSE(ffmpeg.empty());
  const int w = 160, h = 96;
  Bytes frame = greyFrame(w, h);
  auto enc = FFmpegVP8Encoder::start(discardLogger(), ffmpeg, w, h, 15, 500, frame);
  ASSERT_TRUE(enc) << enc.error().text();
  auto dec = FFmpegVP8Decoder::start(discardLogger(), ffmpeg);
  ASSERT_TRUE(dec) << dec.error().text();

  std::mutex mu;
  std::vector<std::pair<int, int>> sizes;
  std::thread reader([&] {
    auto st = (*dec)->runJPEGReader([&](Bytes jpeg, int iw, int ih) {
      EXPECT_EQ(jpeg[0], 0xFF);
      EXPECT_EQ(jpeg[1], 0xD8);
      std::lock_guard lock(mu);
      sizes.emplace_back(iw, ih);
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  // Strictly one frame in flight: the first was written by start.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      std::fill(frame.begin(), frame.end(), static_cast<std::uint8_t>(40 * i));
      ASSERT_TRUE((*enc)->writeRawRGBA(frame));
    }
    auto encoded = (*enc)->readEncodedFrame();
    ASSERT_TRUE(encoded) << encoded.error().text();
    ASSERT_FALSE(encoded->empty());
    // Bit 0 of a VP8 frame's first byte is 0 for a key frame.
    if (i == 0) {
      EXPECT_EQ((*encoded)[0] & 0x01, 0);  // a key frame first
    }
    ASSERT_TRUE((*dec)->writeVP8Frame(*encoded));
    // The decoder holds nothing back: each frame's picture comes out before
    // the next frame goes in.
    EXPECT_TRUE(testing::waitFor([&] {
      std::lock_guard lock(mu);
      return sizes.size() == static_cast<std::size_t>(i + 1);
    }, std::chrono::seconds(30))) << "frame " << i;
  }
  (*dec)->close();
  (*dec)->close();  // a second close is harmless
  reader.join();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(sizes.empty());
    // Only the first picture's size is checked, against the encoded 160x96.
    EXPECT_EQ(sizes[0], std::make_pair(w, h));
  }
  // After close, writes fail instead of hanging.
  EXPECT_FALSE((*dec)->writeVP8Frame(Bytes(100, 1)));
  (*enc)->close();
  EXPECT_FALSE((*enc)->readEncodedFrame());
}

// This script writes to stderr and exits, so start races the child's exit. start may fail, or
// succeed because the header fit in the pipe, and both outcomes are accepted.
TEST(FFmpegVP8Decoder, Failures) {
  EXPECT_EQ(FFmpegVP8Decoder::start(discardLogger(), " ").error().text(), "ffmpeg path is empty");
  testing::TempDir dir;
  // A decoder that dies at once: the header write (or the first frame) fails.
  const std::string dies = fakeFFmpeg(dir, "dies", "echo 'bad input' >&2; exit 1");
  auto dec = FFmpegVP8Decoder::start(discardLogger(), dies);
  if (dec) {
    // The header fit into the pipe before the child exited; the next writes fail.
    bool failed = false;
    // Up to 200 writes of 4096 bytes, about 800 KiB, is far more than a default pipe buffer holds.
    // So a write to the dead child must fail within the loop.
    for (int i = 0; i < 200 && !failed; ++i) failed = !(*dec)->writeVP8Frame(Bytes(4096, 1));
    EXPECT_TRUE(failed);
    // The stderr text is compared without the newline that echo adds. runJPEGReader on a dead
    // child must still return success.
    EXPECT_TRUE(testing::waitFor([&] { return (*dec)->stderrText() == "bad input"; }));
    std::thread reader([&] { EXPECT_TRUE((*dec)->runJPEGReader([](Bytes, int, int) {})); });
    reader.join();
  } else {
    EXPECT_NE(dec.error().text().find("failed to initialize vp8 decoder: "), std::string::npos);
  }
  auto ok = FFmpegVP8Decoder::start(discardLogger(), resolveFFmpegPath(nullptr));
  ASSERT_TRUE(ok);
  // A null callback is rejected before anything is read. An empty frame succeeds without writing
  // anything.
  EXPECT_EQ((*ok)->runJPEGReader(nullptr).error().text(), "onFrame callback is nil");
  EXPECT_TRUE((*ok)->writeVP8Frame({}));  // empty frame: nothing written
}

}  // namespace
}  // namespace korvel
