/*
 * Parses multipart bodies incrementally. multipartBoundary pulls the boundary from the request
 * Content-Type, and a MultipartReader built with it then receives the body through repeated feed
 * calls and one finish call. feed appends to an internal buffer and runs step until it can go no
 * further, moving through the preamble, delimiter line, part headers and part body states. Each
 * part is reported through onPartBegin, one or more onPartData calls and onPartEnd. Bytes that
 * might begin a delimiter are held back until later input decides them, and any error latches the
 * Failed state.
 */
#include "ui/multipart.h"

#include <string.h>

#include "core/format.h"
#include "core/strings.h"

namespace korvel {

namespace {

// A part's header block may not grow beyond this; browsers send a few hundred bytes.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;
constexpr std::size_t kMaxBoundary = 70;  // RFC 2046

// memmem returns the first occurrence or null; an empty needle counts as no match.
const char* findBytes(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return nullptr;
  return static_cast<const char*>(::memmem(hay.data(), hay.size(), needle.data(), needle.size()));
}

// True for printable ASCII other than space and the separator characters, so a parameter name such
// as "file name" is refused.
bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Parses "type/subtype; a=b; c="d"" into the lower-cased type and its
// parameters (names lower-cased, quoted values unescaped).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // When a parameter appears more than once, the first one wins.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// Example: "form-data; name="a;b"; filename=x.txt" gives type "form-data" and the pairs name="a;b"
// and filename="x.txt"; the semicolon inside quotes does not split the value.
Result<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  mt.type = toLower(trimView(text.substr(0, semi)));
  if (mt.type.empty()) return Error("mime: no media type");
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (true) {
    rest = trimView(rest);
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Error("mime: invalid media parameter");
    std::string name = toLower(trimView(rest.substr(0, eq)));
    for (char c : name) {
      if (!isTokenChar(c)) return Error("mime: invalid media parameter");
    }
    rest = trimView(rest.substr(eq + 1));
    std::string value;
    // Inside a quoted value a backslash takes the next byte literally, so an escaped quote stays
    // in the value instead of closing it.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return Error("mime: unterminated quoted parameter");
      rest = rest.substr(i);
    } else {
      // An unquoted value runs to the next semicolon and is trimmed; it may be empty.
      std::size_t i = 0;
      while (i < rest.size() && rest[i] != ';') ++i;
      value = std::string(trimView(rest.substr(0, i)));
      rest = rest.substr(i);
    }
    rest = trimView(rest);
    if (!rest.empty()) {
      // After a value only a semicolon may follow, so "a=b c=d" is refused.
      if (rest.front() != ';') return Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    // A pair such as "=x" passes the character loop with an empty name and is refused here.
    if (name.empty()) return Error("mime: invalid media parameter");
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt) return mt.error();
  if (mt->type != "multipart/form-data" && mt->type != "multipart/mixed") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  const std::string* b = mt->param("boundary");
  // A boundary must be 1 to 70 characters long; a missing, empty or longer one is refused.
  if (b == nullptr || b->empty() || b->size() > kMaxBoundary) return Error("no multipart boundary param in Content-Type");
  return *b;
}

// The first boundary may open the body without a line break, so it is searched as dashBoundary_.
// Later ones are searched with their leading CRLF, which belongs to the delimiter and is never
// handed over as content.
MultipartReader::MultipartReader(std::string boundary, Callbacks callbacks)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)) {}

// Latching Failed makes every later feed and finish return an error.
Status MultipartReader::fail(Error e) {
  state_ = State::Failed;
  return e;
}

Status MultipartReader::feed(std::string_view data) {
  if (state_ == State::Failed) return Error("multipart: reader failed earlier");
  if (state_ == State::Done) return okStatus();  // the epilogue is ignored
  // step reads buf_ only from pos_ onward and sets progressed when it changed state; the loop
  // stops as soon as a step needs more bytes.
  buf_.append(data);
  bool progressed = true;
  while (progressed && state_ != State::Done && state_ != State::Failed) {
    progressed = false;
    if (auto st = step(progressed); !st) return st;
  }
  // Drop consumed bytes so the buffer stays about one read long.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return okStatus();
}

// Input that ends in any state before the closing delimiter, including inside a part, is an error.
Status MultipartReader::finish() {
  if (state_ == State::Done) return okStatus();
  if (state_ == State::Failed) return Error("multipart: reader failed earlier");
  return fail(Error("multipart: unexpected end of body"));
}

Status MultipartReader::step(bool& progressed) {
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  switch (state_) {
    case State::Preamble: {
      // The first delimiter may open the body or follow preamble lines.
      std::size_t from = 0;
      while (true) {
        const char* hit = findBytes(avail.substr(from), dashBoundary_);
        if (hit == nullptr) break;
        std::size_t at = static_cast<std::size_t>(hit - avail.data());
        // A match counts only at the start of the buffered data or right after a line feed;
        // anywhere else it is preamble text and the search moves one byte on.
        if (at == 0 || avail[at - 1] == '\n') {
          pos_ += at + dashBoundary_.size();
          state_ = State::AfterDelimiter;
          progressed = true;
          return okStatus();
        }
        from = at + 1;
      }
      // Example: with dashBoundary_ "--X" and 10 unmatched bytes, pos_ moves on by 7 and then back
      // by 1, keeping 4 bytes for the next feed.
      if (avail.size() >= dashBoundary_.size()) {
        pos_ += avail.size() - dashBoundary_.size();
        // Keep one byte more than the boundary so a preceding line feed is still seen.
        if (pos_ > 0) --pos_;
      }
      return okStatus();
    }
    case State::AfterDelimiter: {
      if (avail.size() < 2) return okStatus();
      // This is the closing delimiter: the open part ends, and every remaining byte is consumed
      // because the epilogue is ignored.
      if (avail.substr(0, 2) == "--") {
        if (inPart_) {
          inPart_ = false;
          if (auto st = cb_.onPartEnd(); !st) return fail(st.error());
        }
        pos_ = buf_.size();
        state_ = State::Done;
        progressed = true;
        return okStatus();
      }
      // Spaces and tabs may sit between the boundary and its CRLF. More than 256 bytes of them
      // without a line end is refused, and any other byte fails at once.
      std::size_t i = 0;
      while (i < avail.size() && (avail[i] == ' ' || avail[i] == '\t')) ++i;
      if (i + 2 > avail.size()) {
        if (avail.size() > 256) return fail(Error("multipart: malformed delimiter line"));
        return okStatus();
      }
      if (avail.substr(i, 2) != "\r\n") return fail(Error("multipart: malformed delimiter line"));
      if (inPart_) {
        inPart_ = false;
        if (auto st = cb_.onPartEnd(); !st) return fail(st.error());
      }
      pos_ += i + 2;
      state_ = State::Headers;
      progressed = true;
      return okStatus();
    }
    case State::Headers: {
      std::size_t blockLen;
      std::size_t skip;
      // A CRLF right after the delimiter line is a part with no headers, which still begins a part
      // with an empty header.
      if (avail.size() >= 2 && avail.substr(0, 2) == "\r\n") {
        blockLen = 0;
        skip = 2;
      } else {
        const char* end = findBytes(avail, "\r\n\r\n");
        if (end == nullptr) {
          // Until the blank line arrives, waiting is allowed only while the buffered header text
          // stays within kMaxHeaderBlock.
          if (avail.size() > kMaxHeaderBlock) return fail(Error("multipart: part header too large"));
          return okStatus();
        }
        blockLen = static_cast<std::size_t>(end - avail.data());
        if (blockLen > kMaxHeaderBlock) return fail(Error("multipart: part header too large"));
        skip = blockLen + 4;
      }
      if (auto st = parseHeaders(avail.substr(0, blockLen)); !st) return fail(st.error());
      pos_ += skip;
      state_ = State::Body;
      progressed = true;
      return okStatus();
    }
    case State::Body: {
      // A delimiter is followed by "--", white space or a line end; the same
      // bytes followed by anything else ("--frame2") are content.
      std::size_t from = 0;
      const char* hit = nullptr;
      bool undecided = false;
      while ((hit = findBytes(avail.substr(from), delimiter_)) != nullptr) {
        std::size_t after = static_cast<std::size_t>(hit - avail.data()) + delimiter_.size();
        // The match reaches the end of the data, so the byte that decides it has not arrived yet.
        if (after >= avail.size()) {
          undecided = true;
          hit = nullptr;
          break;
        }
        char c = avail[after];
        if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        // Not a delimiter: the search resumes one byte after the start of the false match.
        from = static_cast<std::size_t>(hit - avail.data()) + 1;
      }
      if (undecided) {
        // Hand over everything before the candidate and wait for its next byte.
        std::size_t at = avail.size() - delimiter_.size();
        if (at > 0) {
          // The data is a view into buf_ and is valid only during the callback, because feed
          // erases consumed bytes afterwards.
          if (auto st = cb_.onPartData(avail.substr(0, at)); !st) return fail(st.error());
          pos_ += at;
        }
        return okStatus();
      }
      if (hit != nullptr) {
        std::size_t at = static_cast<std::size_t>(hit - avail.data());
        if (at > 0) {
          if (auto st = cb_.onPartData(avail.substr(0, at)); !st) return fail(st.error());
        }
        pos_ += at + delimiter_.size();
        state_ = State::AfterDelimiter;
        progressed = true;
        return okStatus();
      }
      // Everything except a possible start of the delimiter is content.
      if (avail.size() >= delimiter_.size()) {
        // Example: with delimiter_ "\r\n--X" of 5 bytes and 100 unmatched bytes, 96 are handed
        // over and 4 are kept.
        std::size_t safe = avail.size() - (delimiter_.size() - 1);
        if (auto st = cb_.onPartData(avail.substr(0, safe)); !st) return fail(st.error());
        pos_ += safe;
      }
      return okStatus();
    }
    case State::Done:
    case State::Failed:
      return okStatus();
  }
  return okStatus();
}

Status MultipartReader::parseHeaders(std::string_view block) {
  MultipartPartHeader h;
  bool haveDisposition = false;
  while (!block.empty()) {
    // Lines are split on CRLF; the block passed in stops before the terminating blank line.
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    // A line without a colon, or with an empty name, fails the part. Header names match without
    // regard to case, and headers other than these two are ignored.
    if (colon == std::string_view::npos || colon == 0) return Error("multipart: malformed part header");
    std::string name = toLower(trimView(line.substr(0, colon)));
    std::string_view value = trimView(line.substr(colon + 1));
    if (name == "content-disposition") {
      // The disposition is parsed like a media type, so "form-data; name="f"; filename="a.txt""
      // yields a name and a filename. A later header of the same name overwrites a value only for
      // the parameters it carries.
      auto mt = parseMediaType(value);
      if (!mt) return errorf("multipart: %w", mt.error());
      haveDisposition = true;
      if (const auto* n = mt->param("name")) h.name = *n;
      if (const auto* f = mt->param("filename")) h.filename = *f;
    } else if (name == "content-type") {
      h.contentType = std::string(value);
    }
  }
  (void)haveDisposition;
  // inPart_ is set before onPartBegin so that the next delimiter, or the closing one, calls
  // onPartEnd for this part.
  inPart_ = true;
  return cb_.onPartBegin(h);
}

}  // namespace korvel
