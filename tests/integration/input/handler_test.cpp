// The handler against a real Xvfb with the real xdotool; a small shell
// program stands in for xdotool only where a failure must be forced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/strings.h"
#include "input/xdotool_handler.h"
#include "support.h"
#include "x_recorder.h"

namespace korvel::input {
namespace {

using namespace std::chrono_literals;
using korvel::testing::ScopedEnv;
using korvel::testing::TempDir;
using korvel::testing::Xvfb;
using testing::XEventRecord;
using testing::XRecorder;

InputEvent mouse(std::string action, double x, double y, std::string button = "", std::int64_t wheel = 0) {
  InputEvent e;
  e.Type = "input_mouse";
  e.MouseAction = std::move(action);
  e.XNorm = x;
  e.YNorm = y;
  e.Button = std::move(button);
  e.WheelDelta = wheel;
  return e;
}

InputEvent key(std::string name, std::string action = "") {
  InputEvent e;
  e.Type = "input_key";
  e.Key = std::move(name);
  e.KeyAction = std::move(action);
  return e;
}

std::string errorText(const Status& st) { return st ? std::string("<ok>") : st.error().text(); }

// A private X server with DISPLAY pointing at it and a recording client on it.
class InputX : public ::testing::Test {
 protected:
  void startX(int width, int height) {
    auto x = Xvfb::start(width, height);
    ASSERT_TRUE(x) << x.error().text();
    xvfb_ = std::move(*x);
    display_ = std::make_unique<ScopedEnv>("DISPLAY", xvfb_->display().c_str());
    rec_ = XRecorder::open(xvfb_->display());
    ASSERT_TRUE(rec_) << "cannot open " << xvfb_->display();
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<ScopedEnv> display_;
  std::unique_ptr<XRecorder> rec_;
};

TEST_F(InputX, PointerLandsOnTheExpectedPixel) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  auto h = New(discardLogger(), 0);
  struct Case {
    double x, y;
    Point want;
  };
  // The server starts the pointer at the centre, which is where 0.5/0.5 lands:
  // the first case is a move to the pointer's own position.
  const Case cases[] = {
      {0.5, 0.5, {640, 360}},
      {0.0, 0.0, {0, 0}},
      {1.0, 1.0, {1279, 719}},
      {0.25, 0.75, {320, 539}},
      {-3, 7, {0, 719}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(h->Handle(mouse("move", c.x, c.y))), "<ok>");
    const Point got = rec_->pointer();
    EXPECT_EQ(got, c.want) << c.x << "," << c.y << " landed on " << got.x << "," << got.y;
  }
}

// A click right after a move to the same spot is the ordinary case; waiting
// for the pointer to move there would never end.
TEST_F(InputX, ButtonsAtTheCurrentPositionArrive) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  auto h = New(discardLogger(), 0);
  // Each of these would be killed at the run deadline, with an error and no
  // button event, if its move waited for the pointer to arrive.
  // First event of the session, at the position the pointer starts at.
  EXPECT_EQ(errorText(h->Handle(mouse("click", 0.5, 0.5))), "<ok>");
  EXPECT_EQ(errorText(h->Handle(mouse("move", 0.25, 0.25))), "<ok>");
  EXPECT_EQ(errorText(h->Handle(mouse("down", 0.25, 0.25))), "<ok>");
  EXPECT_EQ(errorText(h->Handle(mouse("up", 0.25, 0.25, "Left"))), "<ok>");
  EXPECT_EQ(errorText(h->Handle(mouse("click", 0.25, 0.25, "right"))), "<ok>");
  EXPECT_EQ(errorText(h->Handle(mouse("click", 0.25, 0.25, "middle"))), "<ok>");

  struct Want {
    XEventRecord::Kind kind;
    unsigned button;
    Point at;
  };
  const Want want[] = {
      {XEventRecord::ButtonDown, 1, {640, 360}}, {XEventRecord::ButtonUp, 1, {640, 360}},
      {XEventRecord::ButtonDown, 1, {320, 180}}, {XEventRecord::ButtonUp, 1, {320, 180}},
      {XEventRecord::ButtonDown, 3, {320, 180}}, {XEventRecord::ButtonUp, 3, {320, 180}},
      {XEventRecord::ButtonDown, 2, {320, 180}}, {XEventRecord::ButtonUp, 2, {320, 180}},
  };
  const auto events = rec_->events();
  ASSERT_EQ(events.size(), std::size(want));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    EXPECT_EQ(events[i].detail, want[i].button) << i;
    EXPECT_EQ((Point{events[i].x, events[i].y}), want[i].at) << i;
  }
}

TEST_F(InputX, WheelClicksRepeat) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  auto h = New(discardLogger(), 0);
  struct Case {
    std::int64_t delta;
    std::vector<unsigned> presses;
  };
  const Case cases[] = {
      {-240, {4, 4}},
      {30, {5}},
      {5000, std::vector<unsigned>(12, 5)},
      {-1, {4}},
      {0, {}},
  };
  double x = 0.1;
  for (const auto& c : cases) {
    rec_->clear();
    x += 0.1;
    EXPECT_EQ(errorText(h->Handle(mouse("wheel", x, 0.5, "", c.delta))), "<ok>") << c.delta;
    EXPECT_EQ(testing::pressedButtons(rec_->events()), c.presses) << c.delta;
    // The pointer moves first, also when there is nothing to scroll.
    EXPECT_EQ(rec_->pointer().x, static_cast<int>(std::round(x * 1279))) << c.delta;
  }
}

TEST_F(InputX, KeysArriveAsTheirKeysyms) {
  ASSERT_NO_FATAL_FAILURE(startX(640, 480));
  auto h = New(discardLogger(), 0);
  struct Case {
    const char* key;
    const char* keysym;
  };
  const Case cases[] = {
      {"KeyA", "a"},         {"Digit5", "5"},        {"Enter", "Return"},     {"ShiftRight", "Shift_R"},
      {"F12", "F12"},        {"ArrowLeft", "Left"},  {"Space", "space"},      {"Backquote", "grave"},
      {"MetaLeft", "Super_L"}, {"Numpad5", "KP_5"}, {"Q", "q"},
  };
  for (const auto& c : cases) {
    rec_->clear();
    EXPECT_EQ(errorText(h->Handle(key(c.key))), "<ok>") << c.key;
    const auto events = rec_->events();
    // xdotool may hold a modifier around the key (Shift_L with Shift_R,
    // Num_Lock with KP_5); a key carrying the mapped keysym must be among the
    // presses, and every press is released.
    std::vector<std::vector<std::string>> pressed;
    std::size_t released = 0;
    for (const auto& e : events) {
      if (e.kind == XEventRecord::KeyDown) pressed.push_back(e.keysyms);
      if (e.kind == XEventRecord::KeyUp) ++released;
    }
    EXPECT_TRUE(std::any_of(pressed.begin(), pressed.end(), [&](const auto& syms) {
      return std::find(syms.begin(), syms.end(), c.keysym) != syms.end();
    })) << c.key << " pressed " << ::testing::PrintToString(pressed);
    EXPECT_EQ(released, pressed.size()) << c.key;
  }

  // Held keys: down and up arrive as separate messages.
  rec_->clear();
  EXPECT_EQ(errorText(h->Handle(key("ControlLeft", "down"))), "<ok>");
  auto events = rec_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, XEventRecord::KeyDown);
  EXPECT_EQ(events[0].keysyms.at(0), "Control_L");
  EXPECT_EQ(errorText(h->Handle(key("ControlLeft", " UP "))), "<ok>");
  events = rec_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, XEventRecord::KeyUp);
  EXPECT_EQ(events[1].keysyms.at(0), "Control_L");
}

TEST_F(InputX, RejectedMessagesInjectNothing) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  auto h = New(discardLogger(), 0);
  struct Case {
    InputEvent message;
    std::string wantError;
    Point pointerAfter;
  };
  InputEvent touch = mouse("move", 0, 0);
  touch.Type = "input_touch";
  InputEvent lowerType = key("KeyA");
  lowerType.Type = "INPUT_KEY";
  const Case cases[] = {
      {touch, "unsupported control message type: input_touch", {640, 360}},
      {lowerType, "unsupported control message type: INPUT_KEY", {640, 360}},
      {mouse(" ", 0, 0), "mouse_action is required", {640, 360}},
      {mouse(" Drag ", 0, 0), "unsupported mouse_action: drag", {640, 360}},
      // The pointer has already moved when the button turns out to be unknown.
      {mouse("down", 0, 0, "Back"), "unsupported mouse button: Back", {0, 0}},
      {key("?"), "unsupported key: \"?\"", {0, 0}},
      {key(""), "unsupported key: \"\"", {0, 0}},
      {key("KeyA", " Hold"), "unsupported key_action: hold", {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(h->Handle(c.message)), c.wantError);
    EXPECT_EQ(rec_->pointer(), c.pointerAfter) << c.wantError;
  }
  EXPECT_TRUE(rec_->events().empty());
}

TEST_F(InputX, MissingXdotoolIgnoresEveryMessage) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  std::vector<std::string> lines;
  auto logger = std::make_shared<Logger>(LogLevel::Debug,
                                         std::vector<Logger::Sink>{[&](std::string_view l) { lines.emplace_back(l); }});
  std::unique_ptr<Handler> h;
  {
    ScopedEnv noPath("PATH", "/nonexistent");
    h = New(logger, 0);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msg=\"xdotool is not installed; remote input will be disabled on Linux (install xdotool)\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("error=\"exec: \\\"xdotool\\\": executable file not found in $PATH\""), std::string::npos)
      << lines[0];

  // xdotool is back on PATH now, but the handler stays switched off.
  InputEvent touch = mouse("move", 0, 0);
  touch.Type = "input_touch";
  for (const InputEvent& m : {mouse("move", 0, 0), mouse("click", 0.1, 0.1, "right"), mouse("wheel", 0, 0, "", -240),
                              mouse("drag", 0, 0), key("KeyA"), key("?"), touch}) {
    EXPECT_EQ(errorText(h->Handle(m)), "<ok>") << m.Type << " " << m.MouseAction << m.Key;
  }
  EXPECT_EQ(rec_->pointer(), (Point{640, 360}));
  EXPECT_TRUE(rec_->events().empty());
  EXPECT_EQ(lines.size(), 1u);
}

DisplaySource fixedDisplays(std::vector<Rect> rects) {
  return {[rects] { return static_cast<int>(rects.size()); },
          [rects](int i) -> Result<Rect> { return rects.at(static_cast<std::size_t>(i)); }};
}

std::string xdotoolPath() {
  auto p = lookPath("xdotool");
  return p ? *p : "";
}

// Displays side by side on one X screen: display 1 starts where display 0 ends.
TEST_F(InputX, SecondOfTwoDisplaysSideBySide) {
  ASSERT_NO_FATAL_FAILURE(startX(3200, 1080));
  LinuxHandler h(discardLogger(), 1, xdotoolPath(), fixedDisplays({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}));
  EXPECT_EQ(errorText(h.Handle(mouse("move", 1.0, 1.0))), "<ok>");
  EXPECT_EQ(rec_->pointer(), (Point{3199, 1023}));
  EXPECT_EQ(errorText(h.Handle(mouse("click", 0.0, 0.0))), "<ok>");
  const auto events = rec_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ((Point{events[0].x, events[0].y}), (Point{1920, 0}));
  const ScreenGeometry g = h.geometry();
  EXPECT_EQ(g.geoW, 3200);
  EXPECT_EQ(g.geoH, 1080);
  EXPECT_EQ(g.virtW, 3200);
  EXPECT_EQ(g.virtH, 1080);
  EXPECT_DOUBLE_EQ(g.scaleX, 1.0);
  EXPECT_DOUBLE_EQ(g.scaleY, 1.0);
}

// Capture bounds at half the size of the X screen, as with a scaled desktop.
TEST_F(InputX, ScaledCaptureBounds) {
  ASSERT_NO_FATAL_FAILURE(startX(1280, 720));
  LinuxHandler h(discardLogger(), 0, xdotoolPath(), fixedDisplays({{0, 0, 640, 360}}));
  EXPECT_EQ(errorText(h.Handle(mouse("move", 100.0 / 639, 50.0 / 359))), "<ok>");
  EXPECT_EQ(rec_->pointer(), (Point{200, 100}));
  EXPECT_EQ(errorText(h.Handle(mouse("move", 1.0, 1.0))), "<ok>");
  EXPECT_EQ(rec_->pointer(), (Point{1278, 718}));
  EXPECT_DOUBLE_EQ(h.geometry().scaleX, 2.0);
  EXPECT_DOUBLE_EQ(h.geometry().scaleY, 2.0);
}

TEST(InputXdotoolErrors, RealXdotoolWithoutAnXServer) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  LinuxHandler h(discardLogger(), 0, xdotoolPath());
  Status st = h.Handle(key("KeyA"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error().text(), "xdotool [key --clearmodifiers a] failed: exit status 1: "))
      << st.error().text();
  EXPECT_NE(st.error().text().find("Can't open display"), std::string::npos) << st.error().text();
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), "exit status 1");
}

// A stand-in for xdotool that appends its arguments to calls.log and behaves
// as the script body says.
std::string fakeXdotool(const TempDir& dir, const std::string& body) {
  const std::string path = dir.file("xdotool");
  korvel::testing::writeFile(path, "#!/bin/sh\necho \"$*\" >> " + dir.file("calls.log") + "\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> calls(const TempDir& dir) {
  return split(trim(korvel::testing::readFile(dir.file("calls.log"))), '\n');
}

TEST(InputXdotoolErrors, FailedMoveSkipsTheButtonAndGeometryIsCached) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  TempDir dir;
  const std::string exe = fakeXdotool(dir, R"(case "$1" in
  getdisplaygeometry) echo "1280 720" ;;
  mousemove) [ "$5" = 1278 ] && { echo "cannot move" >&2; exit 1; } ;;
esac
exit 0
)");
  LinuxHandler h(discardLogger(), 0, exe, fixedDisplays({{0, 0, 640, 360}}));
  EXPECT_EQ(errorText(h.Handle(mouse("click", 1.0, 0.0, "right"))),
            "xdotool [mousemove --sync --window root 1278 0] failed: exit status 1: cannot move");
  EXPECT_EQ(errorText(h.Handle(mouse("click", 0.0, 1.0))), "<ok>");
  // Without a display to ask, the last move stands in for the pointer position.
  EXPECT_EQ(errorText(h.Handle(mouse("click", 0.0, 1.0))), "<ok>");
  EXPECT_EQ(calls(dir), (std::vector<std::string>{
                            "getdisplaygeometry",
                            "mousemove --sync --window root 1278 0",
                            "mousemove --sync --window root 0 718",
                            "click 1",
                            "mousemove --window root 0 718",
                            "click 1",
                        }));
}

TEST(InputXdotoolErrors, DeadlinesKillSlowRuns) {
  ScopedEnv noDisplay("DISPLAY", nullptr);
  TempDir dir;
  // Hangs on everything; exec so that the kill reaches the sleeping process.
  const std::string exe = fakeXdotool(dir, "exec sleep 30\n");
  LinuxHandler h(discardLogger(), 0, exe, fixedDisplays({{100, 100, 640, 360}}));
  const auto started = std::chrono::steady_clock::now();
  Status st = h.Handle(mouse("move", 0, 0));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  // The geometry run gave up, so the position passes through unmapped.
  EXPECT_EQ(st.error().text(), "xdotool [mousemove --sync --window root 100 100] failed: signal: killed");
  EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(h.geometry().geoW, 0);
  EXPECT_LT(elapsed, 10s);
}

}  // namespace
}  // namespace korvel::input
