// Until the commands exist.
#include "lib/commands.h"

namespace tamsorin {

void invoke_handler(const CoreHandle&, AppServices&, const std::string& cmd, const nlohmann::json&,
                    CommandReply reply) {
  reply(Error("command " + cmd + " not found"));
}

}  // namespace tamsorin
