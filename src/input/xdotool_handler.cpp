#include "input/xdotool_handler.h"

#include <cstdint>
#include <string_view>

#include "core/format.h"
#include "core/strings.h"
#include "core/subprocess.h"
#include "input/keymap.h"

namespace korvel::input {
namespace {

using namespace std::chrono_literals;

constexpr auto kRunDeadline = 2000ms;
constexpr auto kGeometryDeadline = 1200ms;
constexpr auto kGeometryTTL = 10s;
constexpr std::int64_t kWheelStep = 120;
constexpr std::int64_t kMaxWheelClicks = 12;

}  // namespace

DisplaySource systemDisplays() { return {NumActiveDisplays, GetDisplayBounds}; }

LinuxHandler::LinuxHandler(std::shared_ptr<Logger> logger, int displayID, std::string xdotoolExe,
                           DisplaySource displays)
    : logger_(logger ? std::move(logger) : processLogger()),
      displayID_(displayID),
      xdotoolExe_(std::move(xdotoolExe)),
      displays_(std::move(displays)) {}

Status LinuxHandler::Handle(const InputEvent& message) {
  if (xdotoolExe_.empty()) return okStatus();
  if (message.Type == "input_key") return handleKey(message);
  if (message.Type == "input_mouse") return handleMouse(message);
  return errorf("unsupported control message type: %s", message.Type);
}

Status LinuxHandler::handleMouse(const InputEvent& message) {
  const std::string action = toLower(trimView(message.MouseAction));
  if (action.empty()) return Error("mouse_action is required");
  if (action != "move" && action != "down" && action != "up" && action != "click" && action != "wheel") {
    return errorf("unsupported mouse_action: %s", action);
  }
  if (auto st = movePointer(toAbsoluteXY(message.XNorm, message.YNorm)); !st) return st;
  if (action == "move") return okStatus();
  if (action == "wheel") return scroll(message.WheelDelta);
  auto button = xdotoolButton(message.Button);
  if (!button) return button.error();
  const char* command = action == "down" ? "mousedown" : action == "up" ? "mouseup" : "click";
  return run({command, std::to_string(*button)});
}

// "--sync" waits until the pointer has left the position it had when xdotool
// started; a move to where the pointer already is therefore blocks for about
// 15 s and would be killed at the run deadline, losing the click that follows.
// Such a move goes without "--sync". The pointer is read from the X server when
// it can be (it may start there, or the local user may have put it there);
// otherwise the last position this handler moved it to stands in.
Status LinuxHandler::movePointer(Point p) {
  std::lock_guard lock(pointerMu_);
  const auto current = pointer_.position();
  const bool alreadyThere = current ? *current == p : lastMove_ == p;
  std::vector<std::string> args{"mousemove", "--sync", "--window", "root", std::to_string(p.x), std::to_string(p.y)};
  if (alreadyThere) args.erase(args.begin() + 1);
  Status st = run(args);
  if (st) lastMove_ = p;
  else lastMove_.reset();
  return st;
}

Status LinuxHandler::scroll(std::int64_t wheelDelta) {
  if (wheelDelta == 0) return okStatus();
  // The magnitude in unsigned arithmetic, so that the most negative delta cannot overflow.
  const std::uint64_t magnitude =
      wheelDelta < 0 ? 0 - static_cast<std::uint64_t>(wheelDelta) : static_cast<std::uint64_t>(wheelDelta);
  std::int64_t clicks = kMaxWheelClicks;
  if (magnitude < static_cast<std::uint64_t>(kWheelStep * kMaxWheelClicks)) {
    clicks = static_cast<std::int64_t>((magnitude + kWheelStep - 1) / kWheelStep);
  }
  const int button = wheelDelta < 0 ? 4 : 5;
  return run({"click", "--repeat", std::to_string(clicks), std::to_string(button)});
}

Status LinuxHandler::handleKey(const InputEvent& message) {
  std::string action = toLower(trimView(message.KeyAction));
  if (action.empty()) action = "tap";
  const auto name = toXdotoolKey(message.Key);
  if (!name) return errorf("unsupported key: %q", message.Key);
  if (action == "tap") return run({"key", "--clearmodifiers", *name});
  if (action == "down") return run({"keydown", *name});
  if (action == "up") return run({"keyup", *name});
  return errorf("unsupported key_action: %s", action);
}

Point LinuxHandler::toAbsoluteXY(double xNorm, double yNorm) {
  const int count = displays_.count();
  if (count <= 0) return {0, 0};
  const int index = displayID_ < 0 || displayID_ >= count ? 0 : displayID_;
  // A display that vanished between the count and the lookup has no area.
  const Rect bounds = displays_.bounds(index).value_or(Rect{});
  const Point p = displayPixel(bounds, xNorm, yNorm);
  return toXdotoolXY(p.x, p.y);
}

Point LinuxHandler::toXdotoolXY(int x, int y) {
  ensureGeometry();
  return mapToScreen(geometry(), {x, y});
}

ScreenGeometry LinuxHandler::geometry() const {
  std::lock_guard lock(geoMu_);
  return geo_;
}

void LinuxHandler::resetGeometryLocked() {
  geo_.geoW = 0;
  geo_.geoH = 0;
  geo_.scaleX = 1.0;
  geo_.scaleY = 1.0;
}

void LinuxHandler::ensureGeometry() {
  std::lock_guard lock(geoMu_);
  const auto now = std::chrono::steady_clock::now();
  if (geoCheckedAt_ && now - *geoCheckedAt_ < kGeometryTTL) return;
  // Set before measuring: a failed measurement is not retried for the same period.
  geoCheckedAt_ = now;

  const int count = displays_.count();
  std::vector<Rect> all;
  for (int i = 0; i < count; ++i) {
    if (auto r = displays_.bounds(i)) all.push_back(*r);
  }
  const auto virt = displayUnion(all);
  if (count <= 0 || !virt) {
    resetGeometryLocked();
    return;
  }
  std::string output;
  if (auto st = runCollect({xdotoolExe_, "getdisplaygeometry"}, kGeometryDeadline, {}, &output); !st) {
    logger_->debug("display geometry unavailable", {{"error", st.error()}});
    resetGeometryLocked();
    return;
  }
  const auto size = parseDisplayGeometry(output);
  if (!size) {
    logger_->debug("display geometry unreadable", {{"output", trim(output)}});
    resetGeometryLocked();
    return;
  }
  geo_.geoW = size->first;
  geo_.geoH = size->second;
  geo_.virtMinX = virt->x;
  geo_.virtMinY = virt->y;
  geo_.virtW = virt->width;
  geo_.virtH = virt->height;
  geo_.scaleX = static_cast<double>(geo_.geoW) / geo_.virtW;
  geo_.scaleY = static_cast<double>(geo_.geoH) / geo_.virtH;
}

Status LinuxHandler::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(xdotoolExe_);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  Status st = runCollect(argv, kRunDeadline, {}, &output);
  if (st) return okStatus();
  const std::string collected = trim(output);
  if (collected.empty()) return errorf("xdotool %v failed: %w", args, st.error());
  return errorf("xdotool %v failed: %w: %s", args, st.error(), collected);
}

std::unique_ptr<Handler> newPlatformHandler(std::shared_ptr<Logger> logger, int displayID) {
  auto exe = lookPath("xdotool");
  std::string path;
  if (exe) {
    path = std::move(*exe);
  } else if (logger) {
    logger->warn("xdotool is not installed; remote input will be disabled on Linux (install xdotool)",
                 {{"error", exe.error()}});
  }
  return std::make_unique<LinuxHandler>(std::move(logger), displayID, std::move(path));
}

std::unique_ptr<Handler> New(std::shared_ptr<Logger> logger, int displayID) {
  return newPlatformHandler(std::move(logger), displayID);
}

}  // namespace korvel::input
