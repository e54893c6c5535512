#pragma once
// The PC's announcement on the local network.
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace tamsorin {

// One live registration; destroying it withdraws it.
class Advertiser {
 public:
  virtual ~Advertiser() = default;
};

Result<std::unique_ptr<Advertiser>> advertise(const std::string& pc_name, const std::string& pc_id, uint16_t port);

}  // namespace tamsorin
