#include "prod/security/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "platform/crypto/crypto_module.h"
#include "platform/json/json_reader.h"

namespace orrery::prod::security {

namespace {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

}  // namespace

std::optional<std::string> read_utf8_file(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_text(errno);
  char buffer[8192];
  std::optional<std::string> failure;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = os_error_text(errno);
    if (n <= 0) break;
    if (content.size() + static_cast<std::size_t>(n) > kMaxReadFileBytes) {
      failure = fmt::format("file is larger than {} bytes", kMaxReadFileBytes);
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  platform::crypto::secure_wipe(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), sizeof(buffer)));
  if (!failure && !platform::json::valid_utf8(content)) {
    failure = "stream did not contain valid UTF-8";
  }
  if (failure) platform::crypto::secure_wipe(content);
  return failure;
}

}  // namespace orrery::prod::security
