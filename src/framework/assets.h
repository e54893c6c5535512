#pragma once
// The page's files, held inside the program as Brotli streams, and the policy
// hashes that go with them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tamsorin::fw {

struct PolicyHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  // "'sha256-<base64>'", as it stands in a policy.
  std::string value;
};

struct AssetEntry {
  std::string path;  // "/index.html"
  std::span<const uint8_t> data;
};

// Decodes one Brotli stream with 4096-byte windows; none when it is corrupt or cut short.
std::optional<std::string> brotli_decode(std::span<const uint8_t> data);

// Read-only after construction, so any thread may look files up at once.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> files, std::vector<PolicyHash> global_script_hashes,
             std::map<std::string, std::vector<PolicyHash>> page_hashes);

  // The decoded bytes under exactly this path; none when absent or undecodable.
  std::optional<std::string> get_file(std::string_view path) const;
  const std::vector<AssetEntry>& file_entries() const { return files_; }
  // The global script hashes, then those listed for the page.
  std::vector<PolicyHash> policy_hashes(std::string_view page) const;

 private:
  std::vector<AssetEntry> files_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<PolicyHash> global_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> pages_;
};

}  // namespace tamsorin::fw
