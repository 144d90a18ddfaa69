// The file-transfer subset of the data channel's text messages.
//
// The session module owns the full message record (every text message the
// channel carries) and depends on this module for the transfer itself, so
// this module cannot include that record without a dependency cycle.
// FileMessage holds the six fields file messages use, under the same names,
// and encodes to the same JSON text: "type" first, then "file_id",
// "file_name", "file_size", "file_sha256", "reason", each left out when
// empty or zero. A session hands a received record over with
// fileMessageFrom(record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

inline constexpr std::string_view kFileOffer = "file_offer";
inline constexpr std::string_view kFileAccept = "file_accept";
inline constexpr std::string_view kFileReject = "file_reject";
inline constexpr std::string_view kFileDone = "file_done";
inline constexpr std::string_view kFileError = "file_error";

struct FileMessage {
  std::string Type;
  std::string FileID;
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string FileSHA256;
  std::string Reason;

  bool operator==(const FileMessage&) const = default;
};

// Copies the file fields out of any message record that has them.
template <typename Record>
FileMessage fileMessageFrom(const Record& r) {
  return FileMessage{r.Type, r.FileID, r.FileName, r.FileSize, r.FileSHA256, r.Reason};
}

// True for the four replies a file sender waits for.
bool isFileReply(std::string_view type);

// The JSON text sent on the channel. Invalid UTF-8 in a text becomes U+FFFD.
std::string encodeFileMessage(const FileMessage& message);

// Reads the file fields of a text message; other keys are ignored, missing
// keys read as empty or zero, a key of the wrong JSON type is an error.
Result<FileMessage> decodeFileMessage(std::string_view text);

}  // namespace korvel
