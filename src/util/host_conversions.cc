/*
 * Wraps a host interface failure as Fatal, after a prefix and its display text; a null failure
 * gives only the prefix.
 */
#include "util/host_conversions.h"

#include <utility>

namespace orrery::util {

IngestError from_jni_error(SharedError failure) {
  std::string message = "JNI error: ";
  if (failure != nullptr) message += failure->display();
  return IngestError::fatal(std::move(message), std::move(failure));
}

}  // namespace orrery::util
