#include <gtest/gtest.h>

#include "ui/multipart.h"

namespace korvel {
namespace {

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Feeds `body` in pieces of `step` bytes and collects the parts.
Result<std::vector<Part>> readAll(const std::string& boundary, const std::string& body, std::size_t step) {
  std::vector<Part> parts;
  MultipartReader r(boundary, {
                                  .onPartBegin = [&](const MultipartPartHeader& h) {
                                    parts.push_back({h.name, h.filename, ""});
                                    return okStatus();
                                  },
                                  .onPartData = [&](std::string_view d) {
                                    parts.back().content.append(d);
                                    return okStatus();
                                  },
                                  .onPartEnd = [] { return okStatus(); },
                              });
  for (std::size_t i = 0; i < body.size(); i += step) {
    if (auto st = r.feed(std::string_view(body).substr(i, step)); !st) return st.error();
  }
  if (auto st = r.finish(); !st) return st.error();
  return parts;
}

TEST(Multipart, PartsSurviveEverySplitOfTheBody) {
  const std::string body =
      "preamble line\r\n--b0\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n\r\n--b\r\n--b0x\r\n-b0\r\n\r\n--b0--\r\nepilogue";
  for (std::size_t step : {1u, 2u, 3u, 5u, 7u, 64u, 100000u}) {
    SCOPED_TRACE(step);
    auto parts = readAll("b0", body, step);
    ASSERT_TRUE(parts.ok()) << parts.error().text();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[0].content, "hi");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename.value_or("?"), "a \"q\".txt");
    // "--b0x" after CR LF only starts like the delimiter: it is content.
    EXPECT_EQ((*parts)[1].content, "\r\n--b\r\n--b0x\r\n-b0\r\n");
  }
}

TEST(Multipart, MalformedBodies) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"no closing delimiter", "--b0\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc"},
      {"no delimiter at all", "just text"},
      {"empty", ""},
      {"junk after delimiter", "--b0junk\r\n\r\n--b0--"},
      {"header without colon", "--b0\r\nbroken header\r\n\r\nx\r\n--b0--"},
      {"unterminated quote", "--b0\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b0--"},
      {"huge header", "--b0\r\nX: " + std::string(20000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readAll("b0", c.body, 4096).ok());
  }
}

TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string contentType;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryabc", "----WebKitFormBoundaryabc"},
      {"Multipart/Form-Data; BOUNDARY=\"quoted b\"", "quoted b"},
      {"multipart/mixed; boundary=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto b = multipartBoundary(c.contentType);
    EXPECT_EQ(b.ok(), c.boundary.has_value());
    if (b.ok() && c.boundary) {
      EXPECT_EQ(*b, *c.boundary);
    }
  }
}

TEST(Multipart, CallbackErrorStopsTheReader) {
  MultipartReader r("b", {.onPartBegin = [](auto&) { return Status(Error("disk full")); },
                          .onPartData = [](auto) { return okStatus(); },
                          .onPartEnd = [] { return okStatus(); }});
  auto st = r.feed("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_FALSE(r.finish().ok());
}

}  // namespace
}  // namespace korvel
