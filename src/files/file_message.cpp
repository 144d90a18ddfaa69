/*
 * Converts file-transfer control messages between a FileMessage and JSON text with
 * nlohmann::ordered_json. Encoding writes type first and leaves out empty strings and a zero size.
 * Decoding reads the same keys back, treats absent and null fields alike and rejects values of the
 * wrong type.
 */
#include "files/file_message.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/format.h"

namespace korvel {

namespace {

using ordered_json = nlohmann::ordered_json;

// An absent or null field leaves out unchanged; any other non-string fails with the key's name.
Status readText(const ordered_json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return okStatus();
  if (!it->is_string()) return errorf("json: field %s is not a string", key);
  out = it->get<std::string>();
  return okStatus();
}

}  // namespace

bool isFileReply(std::string_view type) {
  // Accept, reject, done and error count as replies; any other type does not.
  return type == kFileAccept || type == kFileReject || type == kFileDone || type == kFileError;
}

std::string encodeFileMessage(const FileMessage& m) {
  ordered_json out = ordered_json::object();
  out["type"] = m.Type;
  // Empty strings and a zero size are omitted, so decoding restores the same defaults.
  if (!m.FileID.empty()) out["file_id"] = m.FileID;
  if (!m.FileName.empty()) out["file_name"] = m.FileName;
  if (m.FileSize != 0) out["file_size"] = m.FileSize;
  if (!m.FileSHA256.empty()) out["file_sha256"] = m.FileSHA256;
  if (!m.Reason.empty()) out["reason"] = m.Reason;
  // Compact output; invalid UTF-8 in a string is replaced rather than making dump throw.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<FileMessage> decodeFileMessage(std::string_view text) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(text.begin(), text.end());
  } catch (const ordered_json::exception& e) {
    return errorf("invalid file message: %s", e.what());
  }
  if (!doc.is_object()) return Error("json: file message is not an object");
  FileMessage m;
  // Each text field is read in turn, and the first failure is returned.
  for (auto [key, field] : {std::pair{"type", &m.Type}, {"file_id", &m.FileID}, {"file_name", &m.FileName},
                            {"file_sha256", &m.FileSHA256}, {"reason", &m.Reason}}) {
    if (Status s = readText(doc, key, *field); !s) return s.error();
  }
  if (auto it = doc.find("file_size"); it != doc.end() && !it->is_null()) {
    // Floats such as 5.0 and unsigned values above the int64 maximum are refused; negative
    // integers are accepted.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
      return Error("json: field file_size is not a 64-bit integer");
    }
    m.FileSize = it->get<std::int64_t>();
  }
  return m;
}

}  // namespace korvel
