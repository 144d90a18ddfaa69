#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "input/keymap.h"

namespace korvel::input {
namespace {

struct KeyCase {
  std::string key;
  std::optional<std::string> want;  // empty: not found
};

void expectKeys(const std::vector<KeyCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(toXdotoolKey(c.key), c.want) << "key " << '"' << c.key << '"';
  }
}

TEST(InputToXdotoolKey, CodesLettersDigitsAndModifiers) {
  expectKeys({
      {"KeyA", "a"}, {"keyz", "z"}, {"KEYQ", "q"}, {" KeyM\t", "m"},
      {"Digit0", "0"}, {"Digit9", "9"},
      {"Numpad5", "KP_5"}, {"Numpad0", "KP_0"},
      {"AltGraph", "ISO_Level3_Shift"},
      {"Shift", "Shift_L"}, {"ShiftLeft", "Shift_L"}, {"ShiftRight", "Shift_R"},
      {"Control", "Control_L"}, {"ControlRight", "Control_R"}, {"CtrlRight", "Control_R"},
      {"Alt", "Alt_L"}, {"AltLeft", "Alt_L"}, {"AltRight", "Alt_R"}, {"OptionRight", "Alt_R"}, {"AltGr", "Alt_L"},
      {"MetaLeft", "Super_L"}, {"MetaRight", "Super_R"}, {"Win", "Super_L"}, {"OSRight", "Super_R"},
      {"Super", "Super_L"},
      // Single characters: key values sent when the page had no code.
      {"A", "a"}, {"q", "q"}, {"7", "7"}, {" ", "space"},
      {"F1", "F1"}, {"f12", "F12"}, {"F24", "F24"},
  });
}

TEST(InputToXdotoolKey, NamedKeyTable) {
  expectKeys({
      {"Tab", "Tab"}, {"End", "End"}, {"Home", "Home"}, {"Esc", "Escape"}, {"Escape", "Escape"},
      {"Enter", "Return"}, {"Return", "Return"}, {"Comma", "comma"}, {"Period", "period"},
      {"Equal", "equal"}, {"Minus", "minus"}, {"Slash", "slash"}, {"Space", "space"},
      {"Quote", "apostrophe"}, {"Semicolon", "semicolon"}, {"Backquote", "grave"},
      {"Backslash", "backslash"}, {"IntlBackslash", "backslash"}, {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backspace", "BackSpace"}, {"Delete", "Delete"},
      {"Insert", "Insert"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"ArrowUp", "Up"},
      {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"CapsLock", "Caps_Lock"},
      {"NumLock", "Num_Lock"}, {"ScrollLock", "Scroll_Lock"}, {"Pause", "Pause"},
      {"PrintScreen", "Print"}, {"ContextMenu", "Menu"}, {"NumpadAdd", "KP_Add"},
      {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"},
      {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"}, {"NumpadComma", "KP_Separator"},
      {"NumpadEnter", "KP_Enter"}, {"NumpadEqual", "KP_Equal"}, {"Convert", "Henkan"},
      {"NonConvert", "Muhenkan"}, {"Lang1", "Hangul"}, {"Lang2", "Hangul_Hanja"},
      {"Lang3", "Hiragana"}, {"Lang4", "Katakana"}, {"Lang5", "Zenkaku_Hankaku"},
  });
}

TEST(InputToXdotoolKey, NotFound) {
  expectKeys({
      {"", std::nullopt}, {"   ", std::nullopt}, {"?", std::nullopt}, {"й", std::nullopt},
      {"F25", std::nullopt}, {"F0", std::nullopt}, {"F01", std::nullopt}, {"Fx", std::nullopt},
      {"Key1", std::nullopt}, {"KeyAB", std::nullopt}, {"DigitA", std::nullopt},
      {"NumpadX", std::nullopt}, {"Unidentified", std::nullopt}, {"MediaPlayPause", std::nullopt},
      {"Lang6", std::nullopt},
  });
}

TEST(InputXdotoolButton, Table) {
  struct Case {
    std::string name;
    int want;  // 0: error
  };
  const Case cases[] = {
      {"", 1}, {"left", 1}, {" Left ", 1}, {"middle", 2}, {"MIDDLE", 2}, {"right", 3}, {"Right", 3},
      {"back", 0}, {" Back ", 0}, {"4", 0},
  };
  for (const auto& c : cases) {
    auto got = xdotoolButton(c.name);
    if (c.want != 0) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "unsupported mouse button: " + c.name);
    }
  }
}

}  // namespace
}  // namespace korvel::input
