/*
 * Lists X11 monitors and captures screen areas as BGRX pixels. NumActiveDisplays and
 * GetDisplayBounds share one lazily opened connection guarded by sharedMu, while each capturer
 * made by ScreenCapturer::open owns its own connection. A capture tries an MIT-SHM segment sized
 * to the requested area, and falls back to XGetImage for good once shared memory cannot be set up.
 * The result is a view into the segment or into an internal buffer, which the next capture
 * overwrites. X errors and lost connections are caught by handlers installed once per process and
 * become returned errors.
 */
#include "video/display.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
// Xlib defines Status as a macro for int; ours is the error type.
#undef Status

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/format.h"

namespace korvel {
namespace {

// Xlib reports protocol errors through one process-wide handler whose default
// exits the process. Ours records the code for the thread that made the
// request; every request here is made and checked on the same thread.
thread_local int lastXError = 0;

// Returning 0 lets Xlib carry on; callers clear lastXError before a request and read it after the
// reply or an XSync.
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// A lost connection calls the I/O error handler and then the per-display exit
// handler; both return, so the process survives and the display is marked dead.
int quietIOError(Display*) { return 0; }

void markDead(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // XInitThreads comes first so that Xlib locks its connections before any other Xlib call in
    // the process.
    XInitThreads();
    XSetErrorHandler(recordXError);
    XSetIOErrorHandler(quietIOError);
  });
}

// One X connection with its lost-connection flag. The flag lives on the heap
// so that its address, given to Xlib, stays fixed.
struct XConn {
  Display* dpy = nullptr;
  std::unique_ptr<bool> dead = std::make_unique<bool>(false);

  XConn() = default;
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  ~XConn() { close(); }

  bool open() {
    initXlib();
    const char* name = std::getenv("DISPLAY");
    // An unset or empty DISPLAY opens nothing, so enumeration reports no displays and a capturer
    // fails to open.
    if (name == nullptr || name[0] == '\0') return false;
    dpy = XOpenDisplay(name);
    if (dpy == nullptr) return false;
    *dead = false;
    XSetIOErrorExitHandler(dpy, markDead, dead.get());
    return true;
  }
  void close() {
    if (dpy != nullptr) XCloseDisplay(dpy);
    dpy = nullptr;
  }
  bool usable() const { return dpy != nullptr && !*dead; }
};

// The connection behind NumActiveDisplays and GetDisplayBounds, kept open
// between calls (they run once per frame) and reopened when DISPLAY changes
// or the server went away.
std::mutex sharedMu;
XConn sharedConn;
std::string sharedName;

// The caller holds sharedMu. The connection is dropped and reopened when DISPLAY has changed or
// the server went away; sharedName records the DISPLAY value it was opened for.
Display* sharedDisplayLocked() {
  const char* env = std::getenv("DISPLAY");
  const std::string name = env != nullptr ? env : "";
  if (sharedConn.dpy != nullptr && (!sharedConn.usable() || name != sharedName)) sharedConn.close();
  if (sharedConn.dpy == nullptr) {
    if (!sharedConn.open()) return nullptr;
    sharedName = name;
  }
  return sharedConn.dpy;
}

std::vector<Rect> listDisplaysLocked(Display* dpy) {
  std::vector<Rect> out;
  const Window root = DefaultRootWindow(dpy);
  int event = 0;
  int error = 0;
  if (XRRQueryExtension(dpy, &event, &error)) {
    int n = 0;
    // With get_active set, only monitors in use are listed, each as one rectangle in root-window
    // coordinates.
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; monitors != nullptr && i < n; ++i) {
      out.push_back(Rect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (out.empty() && !*sharedConn.dead) {
    // A screen without RandR monitors is one display covering the root window.
    const int screen = DefaultScreen(dpy);
    out.push_back(Rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)});
  }
  // If the connection was lost during these requests, the gathered rectangles are discarded and no
  // displays are reported.
  if (*sharedConn.dead) out.clear();
  return out;
}

// Matches the layout whose bytes in memory are B, G, R and one unused byte, which is used without
// conversion.
bool isBGRX(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

// Counts trailing zero bits: 0xF800 gives 11, and a zero mask gives 0.
int maskShift(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

int maskValue(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = maskShift(mask);
  const unsigned long max = mask >> shift;
  // Scales a channel to 0..255. For the 565 red mask 0xF800, the shift is 11 and max is 31, so 31
  // maps to 255 and 16 maps to 131.
  return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

// Any other visual: read pixel by pixel into B,G,R,X. Slow, and only met on
// unusual servers (16-bit depth, big-endian clients).
void copyGeneric(XImage* img, std::vector<std::uint8_t>& out) {
  // The output is packed at width*4 bytes per row, with 0 in the unused byte.
  out.resize(static_cast<std::size_t>(img->width) * img->height * 4);
  std::uint8_t* p = out.data();
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const unsigned long px = XGetPixel(img, x, y);
      *p++ = static_cast<std::uint8_t>(maskValue(px, img->blue_mask));
      *p++ = static_cast<std::uint8_t>(maskValue(px, img->green_mask));
      *p++ = static_cast<std::uint8_t>(maskValue(px, img->red_mask));
      *p++ = 0;
    }
  }
}

class X11Capturer final : public ScreenCapturer {
 public:
  ~X11Capturer() override {
    releaseShm();
    conn_.close();
  }

  Status init() {
    if (!conn_.open()) {
      const char* name = std::getenv("DISPLAY");
      return errorf("cannot open X display %q", name != nullptr ? name : "");
    }
    Display* dpy = conn_.dpy;
    root_ = DefaultRootWindow(dpy);
    visual_ = DefaultVisual(dpy, DefaultScreen(dpy));
    depth_ = DefaultDepth(dpy, DefaultScreen(dpy));
    shmAvailable_ = XShmQueryExtension(dpy) == True;
    return okStatus();
  }

  bool alive() const override { return conn_.usable(); }
  bool usesSharedMemory() const override { return shmAvailable_; }

  // Converts into a newly allocated RGBA image, so unlike a captureBGRX view the result stays
  // valid after later captures.
  Result<RGBAImage> capture(const Rect& r) override {
    auto view = captureBGRX(r);
    if (!view) return view.error();
    RGBAImage img;
    img.width = view->width;
    img.height = view->height;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    convertBGRXToRGBA(*view, img.pixels.data());
    return img;
  }

  Result<BGRXView> captureBGRX(const Rect& r) override {
    // Empty or negative sizes are refused before any X request is made.
    if (r.width <= 0 || r.height <= 0) return errorf("invalid capture size: %dx%d", r.width, r.height);
    // A lost connection is reported with ErrorKind::Closed, the same condition for which alive()
    // returns false.
    if (!conn_.usable()) return Error("X server connection lost", ErrorKind::Closed);
    if (shmAvailable_) {
      auto view = captureShm(r);
      // A failed shared-memory capture is returned as is while shared memory stays enabled. Only a
      // failed setup clears shmAvailable_, and only that falls through to XGetImage.
      if (view || !shmAvailable_) return view;
    }
    return captureGetImage(r);
  }

 private:
  Result<BGRXView> captureShm(const Rect& r) {
    // The segment is tied to the image size, so a new size releases it and attaches a new one.
    if (shmImage_ == nullptr || shmImage_->width != r.width || shmImage_->height != r.height) {
      releaseShm();
      if (!attachShm(r.width, r.height)) {
        // The server cannot share memory with us (remote display): plain requests from now on.
        shmAvailable_ = false;
        return Error("shared memory unavailable");
      }
    }
    lastXError = 0;
    const Bool ok = XShmGetImage(conn_.dpy, root_, shmImage_, r.x, r.y, AllPlanes);
    if (!ok || lastXError != 0 || !conn_.usable()) {
      return captureError(r, lastXError);
    }
    // The view points into the shared segment; the next capture writes over it, and a size change
    // frees it.
    if (isBGRX(shmImage_)) {
      return BGRXView{reinterpret_cast<const std::uint8_t*>(shmImage_->data), r.width, r.height,
                      shmImage_->bytes_per_line};
    }
    copyGeneric(shmImage_, buffer_);
    return BGRXView{buffer_.data(), r.width, r.height, r.width * 4};
  }

  Result<BGRXView> captureGetImage(const Rect& r) {
    lastXError = 0;
    XImage* img = XGetImage(conn_.dpy, root_, r.x, r.y, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (img == nullptr || lastXError != 0 || !conn_.usable()) {
      if (img != nullptr) XDestroyImage(img);
      return captureError(r, lastXError);
    }
    if (isBGRX(img)) {
      buffer_.resize(static_cast<std::size_t>(r.width) * r.height * 4);
      // Rows are copied one at a time because bytes_per_line can exceed width*4; buffer_ ends up
      // packed.
      for (int y = 0; y < r.height; ++y) {
        std::memcpy(buffer_.data() + static_cast<std::size_t>(y) * r.width * 4,
                    img->data + static_cast<std::size_t>(y) * img->bytes_per_line,
                    static_cast<std::size_t>(r.width) * 4);
      }
    } else {
      copyGeneric(img, buffer_);
    }
    // The image is freed after copying, so the returned view refers only to buffer_.
    XDestroyImage(img);
    return BGRXView{buffer_.data(), r.width, r.height, r.width * 4};
  }

  Error captureError(const Rect& r, int code) {
    // A lost connection takes precedence over the X error code.
    if (!conn_.usable()) return Error("X server connection lost", ErrorKind::Closed);
    return errorf("failed to capture %dx%d at %d,%d (X error %d)", r.width, r.height, r.x, r.y, code);
  }

  // Order matters here. The image is created without data to learn bytes_per_line, the segment is
  // sized from it and mapped, and then the server attaches. XSync makes any attach error arrive
  // before lastXError is read.
  bool attachShm(int w, int h) {
    Display* dpy = conn_.dpy;
    shmImage_ = XShmCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &shmInfo_,
                                static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (shmImage_ == nullptr) return false;
    const std::size_t bytes = static_cast<std::size_t>(shmImage_->bytes_per_line) * shmImage_->height;
    shmInfo_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
      releaseShm();
      return false;
    }
    shmInfo_.shmaddr = static_cast<char*>(shmat(shmInfo_.shmid, nullptr, 0));
    if (shmInfo_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmInfo_.shmaddr = nullptr;
      releaseShm();
      return false;
    }
    shmImage_->data = shmInfo_.shmaddr;
    shmInfo_.readOnly = False;
    lastXError = 0;
    const Bool attached = XShmAttach(dpy, &shmInfo_);
    XSync(dpy, False);
    // Marked for removal now: the segment disappears once both sides detach,
    // even if this process dies.
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (!attached || lastXError != 0 || !conn_.usable()) {
      releaseShm();
      return false;
    }
    shmAttached_ = true;
    return true;
  }

  // Handles any partial state left by attachShm: the server side is detached only when attached
  // and the connection still works, then the segment is unmapped locally.
  void releaseShm() {
    if (shmAttached_ && conn_.usable()) {
      XShmDetach(conn_.dpy, &shmInfo_);
      XSync(conn_.dpy, False);
    }
    shmAttached_ = false;
    if (shmInfo_.shmaddr != nullptr) shmdt(shmInfo_.shmaddr);
    // Only a segment that was created but never mapped is removed here; a mapped one was already
    // marked for removal in attachShm.
    if (shmInfo_.shmid >= 0 && shmInfo_.shmaddr == nullptr) shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    shmInfo_.shmaddr = nullptr;
    shmInfo_.shmid = -1;
    if (shmImage_ != nullptr) {
      // data is cleared first so that XDestroyImage does not free the segment memory.
      shmImage_->data = nullptr;
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
    }
  }

  XConn conn_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  bool shmAvailable_ = false;
  bool shmAttached_ = false;
  // An shmid of -1 and a null address mean no segment; releaseShm relies on these starting values.
  XShmSegmentInfo shmInfo_{0, -1, nullptr, False};
  XImage* shmImage_ = nullptr;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

int NumActiveDisplays() {
  std::lock_guard lock(sharedMu);
  Display* dpy = sharedDisplayLocked();
  // Returns 0 when no X display can be opened, or when the connection was lost while listing.
  if (dpy == nullptr) return 0;
  return static_cast<int>(listDisplaysLocked(dpy).size());
}

Result<Rect> GetDisplayBounds(int index) {
  std::lock_guard lock(sharedMu);
  Display* dpy = sharedDisplayLocked();
  if (dpy == nullptr) return Error("no X display");
  const auto displays = listDisplaysLocked(dpy);
  // The index follows the order in which monitors are listed and is checked against a fresh list
  // on each call, so an index from an earlier call can fall out of range once monitors change.
  if (index < 0 || index >= static_cast<int>(displays.size())) {
    return errorf("display index %d out of range (%d active)", index, static_cast<int>(displays.size()));
  }
  return displays[static_cast<std::size_t>(index)];
}

Result<std::unique_ptr<ScreenCapturer>> ScreenCapturer::open() {
  auto cap = std::make_unique<X11Capturer>();
  // init fails when DISPLAY is unset or cannot be opened; a server without MIT-SHM is not an
  // error.
  if (auto st = cap->init(); !st) return st.error();
  return std::unique_ptr<ScreenCapturer>(std::move(cap));
}

void convertBGRXToRGBA(const BGRXView& src, std::uint8_t* dst) {
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.data + static_cast<std::size_t>(y) * src.stride;
    // dst is packed at width*4 bytes per row, while each source row starts at a multiple of
    // src.stride.
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * src.width * 4;
    for (int x = 0; x < src.width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, in + x * 4, 4);
      // Little-endian word 0xXXRRGGBB becomes 0xFFBBGGRR, that is bytes R G B A.
      const std::uint32_t rgba = 0xFF000000u | ((px & 0xFFu) << 16) | (px & 0xFF00u) | ((px >> 16) & 0xFFu);
      std::memcpy(out + x * 4, &rgba, 4);
    }
  }
}

}  // namespace korvel
