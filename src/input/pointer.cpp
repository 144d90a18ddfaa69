#include "input/pointer.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace korvel::input {
namespace {

std::string currentDisplayName() {
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

}  // namespace

PointerProbe::~PointerProbe() { disconnect(); }

void PointerProbe::disconnect() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
  conn_ = nullptr;
  root_ = 0;
}

bool PointerProbe::connect() {
  displayName_ = currentDisplayName();
  if (displayName_.empty()) return false;
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(displayName_.c_str(), &screenNum);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNum && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return false;
  }
  conn_ = c;
  root_ = it.data->root;
  return true;
}

std::optional<Point> PointerProbe::position() {
  if (conn_ != nullptr && (xcb_connection_has_error(conn_) || currentDisplayName() != displayName_)) disconnect();
  if (conn_ == nullptr && !connect()) return std::nullopt;
  xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
  if (reply == nullptr) return std::nullopt;
  const Point p{reply->root_x, reply->root_y};
  std::free(reply);
  return p;
}

}  // namespace korvel::input
