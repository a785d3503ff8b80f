#pragma once

// Headers kept as an ordered map (name -> value): one value per name, names
// as given. Used where headers are handed over as a set rather than as the
// fields of one message.

#include <map>
#include <string>

namespace orrery::platform::http {

using HeaderMap = std::map<std::string, std::string>;

}  // namespace orrery::platform::http
