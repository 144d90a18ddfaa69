// The record of every text message on the "control" data channel, and its
// JSON form. Every field but Type is left out when it holds its zero value;
// a missing key reads as the zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

struct ControlMessage {
  std::string Type;           // "type", always written
  std::string Text;           // "text": chat
  std::string FrameID;        // "frame_id": reserved
  std::int64_t Width = 0;     // "width": reserved
  std::int64_t Height = 0;    // "height": reserved
  std::int64_t TotalSize = 0;    // "total_size": reserved
  std::int64_t TotalChunks = 0;  // "total_chunks": reserved
  std::int64_t TimestampMS = 0;  // "timestamp_ms": reserved
  std::string MouseAction;    // "mouse_action": input_mouse
  std::string Button;         // "button": input_mouse
  double XNorm = 0;           // "x_norm": input_mouse
  double YNorm = 0;           // "y_norm": input_mouse
  std::int64_t WheelDelta = 0;  // "wheel_delta": input_mouse
  std::string KeyAction;      // "key_action": input_key
  std::string Key;            // "key": input_key
  std::int64_t StreamFPS = 0;       // "stream_fps": quality
  std::int64_t StreamQuality = 0;   // "stream_quality": quality
  std::int64_t StreamMaxWidth = 0;  // "stream_max_width": quality
  std::string Codec;          // "codec": stream_info ("vp8" or "jpeg")
  std::string FileID;         // "file_id": every file message
  std::string FileName;       // "file_name": file_offer
  std::int64_t FileSize = 0;  // "file_size": file_offer
  std::string FileSHA256;     // "file_sha256": file_offer
  std::string Reason;         // "reason": file_reject, file_error

  bool operator==(const ControlMessage&) const = default;
};

// The JSON object, keys in field order. Fails only on a float that JSON
// cannot hold (NaN, infinity). Invalid UTF-8 in a text becomes U+FFFD.
Result<std::string> EncodeControl(const ControlMessage& message);

// Decodes one JSON object. Unknown keys are ignored, missing keys and null
// values leave the zero value; a key of the wrong JSON type (a string for a
// number, a fraction or out-of-range number for an integer, ...) is an error,
// as is anything but an object.
Result<ControlMessage> ParseControl(std::string_view text);

}  // namespace korvel
