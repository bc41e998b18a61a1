#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace pebblet {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

Unexpected<std::string> asset_error(const EmbeddedAsset& asset, std::string_view why) {
  std::string text = "embedded asset ";
  text.append(asset.path);
  text.append(": ");
  text.append(why);
  return Unexpected{std::move(text)};
}

}  // namespace

const EmbeddedAsset* find_asset(std::string_view url_path) {
  if (url_path == "/") url_path = "/index.html";
  const auto assets = embedded_assets();
  const auto it =
      std::lower_bound(assets.begin(), assets.end(), url_path,
                       [](const EmbeddedAsset& a, std::string_view path) { return a.path < path; });
  if (it == assets.end() || it->path != url_path) return nullptr;
  return &*it;
}

Expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  DecoderPtr decoder{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!decoder) return asset_error(asset, "cannot create a Brotli decoder");

  // The recorded size bounds the output: a stream that wants to write more, or stops short of
  // it, does not hold what the build stored.
  std::string out(asset.original_size, '\0');
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  std::size_t available_out = out.size();
  // Brotli wants a valid pointer even when there is no room to write.
  std::uint8_t spare = 0;
  std::uint8_t* next_out = out.empty() ? &spare : reinterpret_cast<std::uint8_t*>(out.data());

  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      return asset_error(asset, "truncated Brotli data");
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      return asset_error(asset, "Brotli data is larger than the recorded size " +
                                    std::to_string(asset.original_size));
    case BROTLI_DECODER_RESULT_ERROR:
    default:
      return asset_error(
          asset, std::string("corrupt Brotli data (") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())) + ")");
  }
  if (available_out != 0) {
    return asset_error(asset, "Brotli data is smaller than the recorded size " +
                                  std::to_string(asset.original_size));
  }
  if (available_in != 0) return asset_error(asset, "trailing bytes after the Brotli data");
  return out;
}

}  // namespace pebblet
