/*
 * Unpacks the program's embedded Brotli files on demand and hands out the policy hashes that go
 * with them. The constructor builds an index from path to position in the file list once; a lookup
 * then finds the entry and decodes its stream afresh on each call, keeping no decoded copy.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tamsorin::fw {

std::optional<std::string> brotli_decode(std::span<const uint8_t> data) {
  constexpr size_t kWindow = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> s(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!s) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  uint8_t obuf[kWindow];
  size_t pos = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  // The body runs once even for empty data: the decoder then asks for more input, none is left,
  // and the answer is none.
  do {
    size_t avail_in = std::min(kWindow, data.size() - pos);
    const uint8_t* next_in = data.data() + pos;
    const size_t given = avail_in;
    do {
      uint8_t* next_out = obuf;
      size_t avail_out = sizeof obuf;
      r = BrotliDecoderDecompressStream(s.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(obuf), sizeof obuf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Moves on by what the decoder consumed, so 5000 bytes go in as 4096 and then 904 when each
    // window is used up.
    pos += given - avail_in;
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && pos < data.size());
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetTable::AssetTable(std::vector<AssetEntry> files, std::vector<PolicyHash> global_script_hashes,
                       std::map<std::string, std::vector<PolicyHash>> page_hashes)
    : files_(std::move(files)), global_(std::move(global_script_hashes)) {
  for (auto& [k, v] : page_hashes) pages_.emplace(k, std::move(v));
  // emplace keeps the first entry when a path is listed twice.
  for (size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
}

std::optional<std::string> AssetTable::get_file(std::string_view path) const {
  auto it = index_.find(std::string(path));
  if (it == index_.end()) return std::nullopt;
  return brotli_decode(files_[it->second].data);
}

std::vector<PolicyHash> AssetTable::policy_hashes(std::string_view page) const {
  std::vector<PolicyHash> out = global_;
  if (auto it = pages_.find(page); it != pages_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

}  // namespace tamsorin::fw
