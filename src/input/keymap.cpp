#include "input/keymap.h"

#include <utility>

#include "core/format.h"
#include "core/strings.h"

namespace korvel::input {
namespace {

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (startsWith(s, p)) return true;
  }
  return false;
}

// Named keys, by lowered browser name.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"tab", "Tab"},
    {"end", "End"},
    {"home", "Home"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"enter", "Return"},
    {"return", "Return"},
    {"comma", "comma"},
    {"period", "period"},
    {"equal", "equal"},
    {"minus", "minus"},
    {"slash", "slash"},
    {"space", "space"},
    {"quote", "apostrophe"},
    {"semicolon", "semicolon"},
    {"backquote", "grave"},
    {"backslash", "backslash"},
    {"intlbackslash", "backslash"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},
    {"printscreen", "Print"},
    {"contextmenu", "Menu"},
    {"numpadadd", "KP_Add"},
    {"numpadsubtract", "KP_Subtract"},
    {"numpadmultiply", "KP_Multiply"},
    {"numpaddivide", "KP_Divide"},
    {"numpaddecimal", "KP_Decimal"},
    {"numpadcomma", "KP_Separator"},
    {"numpadenter", "KP_Enter"},
    {"numpadequal", "KP_Equal"},
    {"convert", "Henkan"},
    {"nonconvert", "Muhenkan"},
    {"lang1", "Hangul"},
    {"lang2", "Hangul_Hanja"},
    {"lang3", "Hiragana"},
    {"lang4", "Katakana"},
    {"lang5", "Zenkaku_Hankaku"},
};

// F1 to F24, written without leading zeros.
std::optional<std::string> functionKey(std::string_view k) {
  if ((k.size() != 2 && k.size() != 3) || k[0] != 'f') return std::nullopt;
  const auto n = parseInt(k.substr(1));
  if (!n || *n < 1 || *n > 24 || std::to_string(*n) != k.substr(1)) return std::nullopt;
  return "F" + std::to_string(*n);
}

}  // namespace

std::optional<std::string> toXdotoolKey(std::string_view key) {
  // A space bar reported by its key value is a single blank, which trimming
  // would turn into nothing.
  if (key == " ") return "space";
  const std::string k = toLower(trimView(key));
  if (k.empty()) return std::nullopt;

  if (k.size() == 4 && startsWith(k, "key") && isLowerLetter(k[3])) return std::string(1, k[3]);
  if (k.size() == 6 && startsWith(k, "digit") && isDigit(k[5])) return std::string(1, k[5]);
  if (k.size() == 7 && startsWith(k, "numpad") && isDigit(k[6])) return "KP_" + std::string(1, k[6]);
  if (k == "altgraph") return "ISO_Level3_Shift";

  const bool right = contains(k, "right");
  if (startsWith(k, "shift")) return right ? "Shift_R" : "Shift_L";
  if (startsWithAny(k, {"control", "ctrl"})) return right ? "Control_R" : "Control_L";
  if (startsWithAny(k, {"alt", "option"})) return right ? "Alt_R" : "Alt_L";
  if (startsWithAny(k, {"meta", "win", "os", "super"})) return right ? "Super_R" : "Super_L";

  if (k.size() == 1) {
    if (isLowerLetter(k[0]) || isDigit(k[0])) return k;
    return std::nullopt;
  }
  if (auto f = functionKey(k)) return f;
  for (const auto& [name, xname] : kNamedKeys) {
    if (k == name) return std::string(xname);
  }
  return std::nullopt;
}

Result<int> xdotoolButton(std::string_view name) {
  const std::string b = toLower(trimView(name));
  if (b.empty() || b == "left") return 1;
  if (b == "middle") return 2;
  if (b == "right") return 3;
  return errorf("unsupported mouse button: %s", name);
}

}  // namespace korvel::input
