#include "prod/channel/registration_info.h"

#include <utility>

namespace orrery::prod::channel {

util::Result<util::ByteArrays> InsertRowsRegistrationInfo::take_payload() {
  if (!payload) return util::IngestError::fatal("Data has already been taken");
  util::ByteArrays taken = std::move(*payload);
  payload.reset();
  return taken;
}

}  // namespace orrery::prod::channel
