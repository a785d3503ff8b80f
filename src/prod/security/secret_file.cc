#include "prod/security/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // Opened without blocking: a FIFO without a writer would otherwise hold
  // the call in open() for good. Only a regular file is read, so the flag
  // changes nothing for what is read; it is cleared all the same.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error_text(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error_text(code);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    // A directory keeps the refusal that reading it gave.
    return S_ISDIR(info.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return os_error_text(code);
  }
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
