#include "util/auth_type.h"

namespace orrery::util {

std::string_view to_string(AuthType type) {
  switch (type) {
    case AuthType::JWT: return "JWT";
    case AuthType::OAuth: return "OAuth";
    case AuthType::PAT: return "PAT";
    case AuthType::VUMO: return "VUMO";
  }
  return "JWT";
}

}  // namespace orrery::util
