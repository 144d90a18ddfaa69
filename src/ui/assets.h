// The pages and their script and style files, compiled into the binary from
// src/ui/assets/ at build time.
#pragma once

#include <span>
#include <string_view>

namespace korvel {

struct EmbeddedAsset {
  std::string_view name;  // "app.js"
  std::string_view data;
};

std::span<const EmbeddedAsset> embeddedAssets();
// Null when the folder holds no file of that name.
const EmbeddedAsset* findAsset(std::string_view name);
// Content type by extension: html, css and js as UTF-8 text, else octet-stream.
std::string_view assetContentType(std::string_view name);

}  // namespace korvel
