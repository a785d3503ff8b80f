/*
 * Creates the sender and receiver of one bounded error queue holding kClientErrorQueueCapacity
 * errors.
 */
#include "util/client_error_sender.h"

namespace orrery::util {

std::pair<ClientErrorSender, ClientErrorReceiver> ClientErrorSender::create_queue() {
  auto [tx, rx] = platform::bounded_queue<IngestError>(kClientErrorQueueCapacity);
  return {ClientErrorSender(std::move(tx)), std::move(rx)};
}

}  // namespace orrery::util
