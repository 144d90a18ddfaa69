// Keeps the local API to the UI's own pages. A page on any other site can
// make the browser send requests to a loopback address, so the server checks
// that the Host header names the UI itself (a DNS-rebinding page carries its
// own domain there), and that a state-changing request does not come from
// another origin. Tools that send neither Origin nor Referer (curl) pass.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

class LocalGuard {
 public:
  // `listenHost` as given in the listen address ("127.0.0.1", "localhost",
  // "::1", "0.0.0.0"); `port` the port actually bound.
  LocalGuard(std::string listenHost, int port);

  // The Host header names this server: the listen host, localhost, 127.0.0.1
  // or [::1] with the listen port (any IP literal when listening on all
  // addresses).
  bool hostAllowed(std::string_view host) const;
  // An Origin header value ("http://127.0.0.1:17880") of the UI itself.
  bool originAllowed(std::string_view origin) const;
  // A Referer whose origin is the UI itself.
  bool refererAllowed(std::string_view referer) const;

 private:
  std::string listenHost_;  // lower case, without brackets
  std::string port_;
  bool anyAddress_ = false;
};

}  // namespace korvel
