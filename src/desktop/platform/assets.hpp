#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace pebblet {

// One page file compiled into the program: the built page and the files of public/, each stored
// Brotli-compressed and served at the page's origin under its URL path.
struct EmbeddedAsset {
  std::string_view path;      // URL path, e.g. "/index.html", "/assets/index-abc.js" (not escaped)
  std::string_view mime;      // Content-Type to answer with
  const unsigned char* data;  // Brotli stream
  std::size_t size;           // bytes at data
  std::size_t original_size;  // bytes after decompression
};

// Every embedded asset, sorted by path (byte order). Defined by the file that pebblet_embed
// generates at build time.
std::span<const EmbeddedAsset> embedded_assets();

// The asset served at url_path, or null. "/" means "/index.html". The path must already be
// percent-decoded and free of query and fragment.
const EmbeddedAsset* find_asset(std::string_view url_path);

// The original bytes of asset, or a text saying why its data cannot be decompressed.
Expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace pebblet
