#include "util/host_conversions.h"

#include <utility>

namespace orrery::util {

IngestError from_jni_error(SharedError failure) {
  std::string message = "JNI error: ";
  if (failure != nullptr) message += failure->display();
  return IngestError::fatal(std::move(message), std::move(failure));
}

std::string python_error_text(IngestError error) {
  // Writing the JSON form into memory cannot fail, so the display text is
  // never needed as a stand-in.
  return error.serialize();
}

}  // namespace orrery::util
