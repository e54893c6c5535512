#pragma once
// Constant data the build generates from ui/, the bridge scripts and the
// icons (embedded_data.cpp in the build tree).
#include <cstddef>

namespace tamsorin::appcfg {

struct EmbeddedBlob {
  const char* path;
  const unsigned char* data;
  size_t size;
};

struct EmbeddedScript {
  const char* source;  // NUL-terminated
  const char* hash;    // "'sha256-...'"
};

extern const EmbeddedBlob kUiFiles[];
extern const size_t kUiFileCount;
extern const EmbeddedScript kBridgeScripts[];
extern const size_t kBridgeScriptCount;
extern const EmbeddedBlob kIconPngs[];
extern const size_t kIconPngCount;

}  // namespace tamsorin::appcfg
