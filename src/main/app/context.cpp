#include "main/app/context.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <utility>

#include "main/platform/platform.hpp"

namespace quorin {

Expected<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return err("brotli decoder could not be created");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                               &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err("brotli stream is truncated");
    return err(std::string("brotli stream is damaged: ") +
               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::string script_hash(std::span<const std::uint8_t> script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(script.data(), script.size(), digest.data());
  // 32 bytes give 44 Base64 characters and EVP_EncodeBlock's terminating NUL.
  std::array<unsigned char, 45> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  std::string hash = "'sha256-";
  hash.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
  hash.push_back('\'');
  return hash;
}

Expected<AssetSet> assemble_asset_set(std::span<const EmbeddedAsset> assets) {
  AssetSet set;
  set.assets = assets;
  for (const auto& asset : assets) {
    if (!asset.path.ends_with(".js")) continue;
    auto script = decompress_brotli(asset.brotli);
    if (!script) return err("asset " + std::string(asset.path) + ": " + script.error());
    set.script_hashes.push_back(script_hash(*script));
  }
  return set;
}

AppContext build_app_context(AssetSet assets) {
  AppContext context;
  context.package_name = "QuorinStudio";
  context.version = "0.0.6";
  context.identifier = std::string(platform::kAppIdentifier);
  WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Quorin Studio";
  main_window.width = 1280;
  main_window.height = 800;
  main_window.min_width = 800;
  main_window.min_height = 600;
  main_window.resizable = true;
  main_window.fullscreen = false;
  main_window.decorations = true;
  main_window.url = "index.html";
  context.windows.push_back(std::move(main_window));
  context.assets = std::move(assets);
  return context;
}

}  // namespace quorin
