#include "net/discovery.h"

namespace tamsorin {

Result<std::unique_ptr<Advertiser>> advertise(const std::string&, const std::string&, uint16_t) {
  return Error("Daemon not running");
}

}  // namespace tamsorin
