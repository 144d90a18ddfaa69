/*
 * Tests the imaging helpers: scaled height, down-scaling RGBA images, JPEG encoding and header
 * reading, and FrameEncoder, which turns BGRX screen pixels into JPEG or RGBA. Most tests build a
 * synthetic test card with four coloured quadrants and a white centre square. They sample it at
 * fixed relative places after scaling, or after decoding it back from JPEG with TurboJPEG. Each
 * check therefore allows a small colour error: 2 after scaling, 12 after JPEG.
 */
#include "video/imaging.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstring>

namespace korvel {
namespace {

struct RGB {
  int r, g, b;
};

// A test card: four coloured quadrants and a white square in the middle.
RGBAImage testCard(int w, int h) {
  // Pixels are row-major RGBA. At 1920x1080 the white square spans x 720..1199 and y 405..674.
  RGBAImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      RGB c = x < w / 2 ? (y < h / 2 ? RGB{255, 0, 0} : RGB{0, 255, 0}) : (y < h / 2 ? RGB{0, 0, 255} : RGB{40, 40, 40});
      if (x >= w * 3 / 8 && x < w * 5 / 8 && y >= h * 3 / 8 && y < h * 5 / 8) c = {255, 255, 255};
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
      p[3] = 0xFF;
    }
  }
  return img;
}

// The same card as the X server would hand it over: B, G, R, X with X = 0.
std::vector<std::uint8_t> asBGRX(const RGBAImage& img) {
  // Swaps bytes 0 and 2 of each pixel and sets the fourth byte to zero.
  std::vector<std::uint8_t> out(img.pixels.size());
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    out[i] = img.pixels[i + 2];
    out[i + 1] = img.pixels[i + 1];
    out[i + 2] = img.pixels[i];
    out[i + 3] = 0;
  }
  return out;
}

void expectNear(const std::uint8_t* p, RGB c, int tolerance, const std::string& where) {
  EXPECT_NEAR(p[0], c.r, tolerance) << where;
  EXPECT_NEAR(p[1], c.g, tolerance) << where;
  EXPECT_NEAR(p[2], c.b, tolerance) << where;
}

// Samples the card's regions at the same relative places in any size.
void expectTestCard(const std::uint8_t* pixels, int w, int h, int tolerance) {
  // Each probe sits well inside its region, so blur at region borders after scaling does not
  // matter. The probe at 0.3,0.2 is red, just left of and above the white square, which starts at
  // 0.375.
  struct Probe {
    double fx, fy;
    RGB c;
  };
  const Probe probes[] = {{0.1, 0.1, {255, 0, 0}},    {0.9, 0.1, {0, 0, 255}},   {0.1, 0.9, {0, 255, 0}},
                          {0.9, 0.9, {40, 40, 40}},   {0.5, 0.5, {255, 255, 255}}, {0.3, 0.2, {255, 0, 0}}};
  for (const auto& p : probes) {
    const int x = static_cast<int>(p.fx * w);
    const int y = static_cast<int>(p.fy * h);
    expectNear(pixels + (static_cast<std::size_t>(y) * w + x) * 4, p.c, tolerance,
               "at " + std::to_string(x) + "," + std::to_string(y));
  }
}

std::vector<std::uint8_t> decodeRGBA(const std::vector<std::uint8_t>& jpeg, int* w, int* h) {
  // Decodes to tightly packed RGBA; pitch 0 tells TurboJPEG to use width*4. The header call writes
  // w and h, and failures are reported with EXPECT, not returned.
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, &sub, &cs), 0);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*w) * *h * 4);
  EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), *w, 0, *h, TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  return out;
}

TEST(ScaledHeight, Table) {
  struct Case {
    int w, h, maxWidth, want;
  };
  // The expected values equal h*maxWidth/w truncated, with 1 as the least. 1080*333/1920 = 187.3
  // gives 187, 768*1280/1366 = 719.6 gives 719, and 3*320/5000 = 0.19 gives 1.
  const Case cases[] = {{1920, 1080, 1280, 720}, {1920, 1080, 333, 187}, {5000, 3, 320, 1}, {1366, 768, 1280, 719}};
  for (const auto& c : cases) EXPECT_EQ(scaledHeight(c.w, c.h, c.maxWidth), c.want) << c.w << "x" << c.h;
}

TEST(ScaleIfNeeded, KeepsAspectAndPicture) {
  const RGBAImage card = testCard(1920, 1080);
  const RGBAImage scaled = scaleIfNeeded(card, 1280);
  ASSERT_EQ(scaled.width, 1280);
  ASSERT_EQ(scaled.height, 720);
  ASSERT_EQ(scaled.pixels.size(), 1280u * 720u * 4u);
  expectTestCard(scaled.pixels.data(), 1280, 720, 2);
  for (std::size_t i = 3; i < scaled.pixels.size(); i += 4) ASSERT_EQ(scaled.pixels[i], 0xFF);

  // Never scaled up, never touched when it fits.
  for (int maxWidth : {1920, 2560}) {
    const RGBAImage same = scaleIfNeeded(card, maxWidth);
    EXPECT_EQ(same.width, 1920);
    EXPECT_EQ(same.pixels, card.pixels);
  }
}

TEST(ScaleIfNeeded, KeepsColourResolution) {
  // One-pixel columns of alternating red and blue scaled by a small factor
  // stay distinct columns of colour; with half-resolution chroma they would
  // blur into purple.
  RGBAImage img;
  // The bands are 4 pixels wide, set by (x/4)%2, so scaling 400 to 360 shrinks each band to about
  // 3.6 pixels. A pixel on row 10 counts as pure when red and blue differ by more than 150, and
  // more than half of the 360 must be pure.
  img.width = 400;
  img.height = 20;
  img.pixels.resize(400 * 20 * 4);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 400; ++x) {
      std::uint8_t* p = img.pixels.data() + (y * 400 + x) * 4;
      const bool red = (x / 4) % 2 == 0;
      p[0] = red ? 255 : 0;
      p[1] = 0;
      p[2] = red ? 0 : 255;
      p[3] = 255;
    }
  }
  const RGBAImage scaled = scaleIfNeeded(img, 360);
  ASSERT_EQ(scaled.width, 360);
  int pure = 0;
  for (int x = 0; x < 360; ++x) {
    const std::uint8_t* p = scaled.pixels.data() + (10 * 360 + x) * 4;
    if (std::abs(p[0] - p[2]) > 150) ++pure;
  }
  EXPECT_GT(pure, 180);
}

TEST(EncodeJPEG, CompleteFileWithItsSize) {
  // Besides the start and end markers, the size read from the header must match and a decode must
  // reproduce the card within 12.
  const RGBAImage card = testCard(320, 200);
  auto jpeg = encodeJPEG(card, 90);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ(jpeg->back(), 0xD9);
  auto size = jpegImageSize(*jpeg);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320);
  EXPECT_EQ(size->height, 200);
  int w = 0, h = 0;
  const auto decoded = decodeRGBA(*jpeg, &w, &h);
  expectTestCard(decoded.data(), w, h, 12);

  // A lower quality must give a smaller file for the same card.
  auto low = encodeJPEG(card, 10);
  ASSERT_TRUE(low);
  EXPECT_LT(low->size(), jpeg->size());

  // An image with width and height set but no pixel data, and a default image, must both fail to
  // encode.
  RGBAImage broken;
  broken.width = 10;
  broken.height = 10;
  EXPECT_FALSE(encodeJPEG(broken, 80));
  EXPECT_FALSE(encodeJPEG(RGBAImage{}, 80));
}

TEST(JPEGImageSize, UnreadableHeaders) {
  // Empty input, a lone start marker, start and end markers with no frame header between them, and
  // 100 bytes with no marker at all.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {0xFF, 0xD8}, {0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9}, std::vector<std::uint8_t>(100, 0x42)};
  for (const auto& b : bad) EXPECT_FALSE(jpegImageSize(b)) << b.size();
}

TEST(FrameEncoder, CapturedPixelsToJPEGAndRGBA) {
  // Repeating the 1280 case after 4096 and 1279 checks that one encoder gives correct output when
  // the size changes back. 1279 gives height 1080*1279/1920 = 719.4, so 719.
  const RGBAImage card = testCard(1920, 1080);
  auto bgrx = asBGRX(card);
  const BGRXView view{bgrx.data(), 1920, 1080, 1920 * 4};
  FrameEncoder enc;
  struct Case {
    int maxWidth, wantW, wantH;
  };
  for (const Case c : {Case{1280, 1280, 720}, Case{4096, 1920, 1080}, Case{1279, 1279, 719}, Case{1280, 1280, 720}}) {
    auto out = enc.encodeJPEG(view, c.maxWidth, 85);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->width, c.wantW);
    EXPECT_EQ(out->height, c.wantH);
    int w = 0, h = 0;
    const auto decoded = decodeRGBA(out->jpeg, &w, &h);
    ASSERT_EQ(w, c.wantW);
    ASSERT_EQ(h, c.wantH);
    expectTestCard(decoded.data(), w, h, 12);

    auto rgba = enc.toRGBA(view, c.maxWidth);
    ASSERT_TRUE(rgba) << rgba.error().text();
    ASSERT_EQ(rgba->width, c.wantW);
    ASSERT_EQ(rgba->height, c.wantH);
    expectTestCard(rgba->pixels.data(), c.wantW, c.wantH, 2);
    for (std::size_t i = 3; i < rgba->pixels.size(); i += 4) ASSERT_EQ(rgba->pixels[i], 0xFF);
  }
  // Rows with padding, as a shared-memory image may have.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(100 + 8) * 4 * 50);
  for (int y = 0; y < 50; ++y) std::memcpy(padded.data() + y * 108 * 4, bgrx.data() + y * 1920 * 4, 100 * 4);
  auto small = enc.toRGBA(BGRXView{padded.data(), 100, 50, 108 * 4}, 1280);
  ASSERT_TRUE(small);
  expectNear(small->pixels.data() + (10 * 100 + 10) * 4, {255, 0, 0}, 0, "padded");
  // A default view with no data fails.
  EXPECT_FALSE(enc.encodeJPEG(BGRXView{}, 1280, 80));
}

}  // namespace
}  // namespace korvel
