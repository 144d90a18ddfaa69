#include "x_recorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvel::input::testing {

std::unique_ptr<XRecorder> XRecorder::open(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  std::unique_ptr<XRecorder> r(new XRecorder());
  r->dpy_ = dpy;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  r->window_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                             DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, r->window_);
  XEvent ev;
  do {
    XWindowEvent(dpy, r->window_, StructureNotifyMask, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, r->window_, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  return r;
}

XRecorder::~XRecorder() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

void XRecorder::drain() {
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    XEventRecord rec{};
    switch (ev.type) {
      case ButtonPress:
      case ButtonRelease:
        rec.kind = ev.type == ButtonPress ? XEventRecord::ButtonDown : XEventRecord::ButtonUp;
        rec.detail = ev.xbutton.button;
        rec.x = ev.xbutton.x_root;
        rec.y = ev.xbutton.y_root;
        break;
      case KeyPress:
      case KeyRelease: {
        rec.kind = ev.type == KeyPress ? XEventRecord::KeyDown : XEventRecord::KeyUp;
        rec.detail = ev.xkey.keycode;
        rec.x = ev.xkey.x_root;
        rec.y = ev.xkey.y_root;
        for (int level = 0; level < 4; ++level) {
          const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 0, level);
          const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
          if (name != nullptr) rec.keysyms.emplace_back(name);
        }
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      default:
        continue;
    }
    events_.push_back(rec);
  }
}

std::vector<XEventRecord> XRecorder::events() {
  drain();
  return events_;
}

void XRecorder::clear() {
  drain();
  events_.clear();
}

Point XRecorder::pointer() {
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  return {rootX, rootY};
}

std::vector<unsigned> pressedButtons(const std::vector<XEventRecord>& events) {
  std::vector<unsigned> out;
  for (const auto& e : events) {
    if (e.kind == XEventRecord::ButtonDown) out.push_back(e.detail);
  }
  return out;
}

}  // namespace korvel::input::testing
