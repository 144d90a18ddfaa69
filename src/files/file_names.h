// Names and places of transferred files: the sanitised name both sides use,
// free " (n)" names in the destination folder, and the default folder for
// incoming files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace korvel {

// Trims the name and replaces "\\", "/", ":" and ".." by "_" (in that order,
// each scan left to right), so that the result names a file inside the
// destination folder. A result longer than 180 bytes keeps its first 160
// bytes plus the whole extension. May return an empty text.
std::string safeFileName(std::string_view name);

// `path` itself for n = 0, else "<base> (n)<ext>", the extension running from
// the last "." after the last "/".
std::string numberedPath(std::string_view path, int n);

// The first of `path`, "base (1).ext" ... "base (999).ext" that does not exist;
// an error when all 1000 exist. A free name may be taken by the time the
// caller uses it: to claim one without a race use createNewFile or
// renameToNewFile.
Result<std::string> uniquePath(const std::string& path);

struct NewFile {
  int fd = -1;
  std::string path;
};

// Creates the first free numbered variant of `path` exclusively (mode 0644),
// so that two writers never share a file.
Result<NewFile> createNewFile(const std::string& path);

// Moves `from` to the first free numbered variant of `to` without ever
// replacing an existing file; returns the path taken.
Result<std::string> renameToNewFile(const std::string& from, const std::string& to);

// "$HOME/Downloads/KORVEL" when HOME is set and not blank, else
// "$PROGRAMDATA/KORVEL/Downloads" when PROGRAMDATA is set and not blank, else
// "downloads". The folder is not created here.
std::string defaultIncomingDir();

}  // namespace korvel
