#include "prod/ingest_client.h"

#include <algorithm>

namespace orrery::prod {

std::string replace_underscores_in_subdomain(std::string_view host) {
  std::string subdomain(host);
  const std::size_t match = host.find(".ingest");
  if (match == std::string_view::npos) return subdomain;
  std::replace(subdomain.begin(), subdomain.begin() + static_cast<std::ptrdiff_t>(match), '_',
               '-');
  return subdomain;
}

}  // namespace orrery::prod
