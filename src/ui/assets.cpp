/*
 * Looks up embedded files by exact name with a linear scan of embeddedAssets, and picks a response
 * content type from the file extension alone.
 */
#include "ui/assets.h"

#include "core/strings.h"

namespace korvel {

const EmbeddedAsset* findAsset(std::string_view name) {
  for (const auto& a : embeddedAssets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string_view assetContentType(std::string_view name) {
  if (endsWith(name, ".html")) return "text/html; charset=utf-8";
  if (endsWith(name, ".css")) return "text/css; charset=utf-8";
  if (endsWith(name, ".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace korvel
