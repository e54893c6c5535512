// Until the transfer connection exists.
#include "lib/app_state.h"
#include "transfer/transfer_api.h"

namespace tamsorin {

// Queues nothing and stores nothing: both calls fail at once with the text of xfer::kNotConnected,
// whatever the arguments hold.
Status queue_text(AppState&, const std::string&) { return Error("not_connected"); }
Result<std::string> queue_paths(AppState&, const std::vector<std::string>&) { return Error("not_connected"); }
Status serve_transfer_connection(std::shared_ptr<AppState>, Socket, PacketReader, PacketWriter) {
  return Error("transfer connections are not supported");
}

}  // namespace tamsorin
