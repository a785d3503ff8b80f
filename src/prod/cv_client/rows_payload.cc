/*
 * Moves an inline batch's request body out at most once. Resetting the optional after the move
 * leaves it empty, so a second take fails instead of handing out a moved-from buffer.
 */
#include "prod/cv_client/rows_payload.h"

#include <utility>

namespace orrery::prod::cv_client {

util::Result<util::ByteArrays> InsertRowsPayload::take_payload() {
  if (!payload) return util::IngestError::fatal("Data has already been taken");
  util::ByteArrays taken = std::move(*payload);
  payload.reset();
  return taken;
}

}  // namespace orrery::prod::cv_client
