// A streaming reader for multipart/form-data bodies: bytes go in as they
// arrive from the socket and part contents come out as they are found, so a
// large upload never has to sit in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct MultipartPartHeader {
  std::string name;                     // "name" of Content-Disposition
  std::optional<std::string> filename;  // "filename", when the part is a file
  std::string contentType;
};

// The boundary of a "multipart/form-data" (or "multipart/mixed") content type.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  struct Callbacks {
    std::function<Status(const MultipartPartHeader&)> onPartBegin;
    std::function<Status(std::string_view)> onPartData;
    std::function<Status()> onPartEnd;
  };

  MultipartReader(std::string boundary, Callbacks callbacks);

  // Consumes the next bytes of the body. A malformed body or a failing
  // callback ends the reader with that error.
  Status feed(std::string_view data);
  // The body has ended: fails unless the closing delimiter was seen.
  Status finish();
  bool complete() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };

  Status step(bool& progressed);
  Status fail(Error e);
  Status parseHeaders(std::string_view block);

  std::string dashBoundary_;   // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  Callbacks cb_;
  State state_ = State::Preamble;
  std::string buf_;
  std::size_t pos_ = 0;  // first unconsumed byte of buf_
  bool inPart_ = false;
};

}  // namespace korvel
