#pragma once

// Reading the small files that hold credentials (a private key, a workload
// token): the whole file at once, as UTF-8 text, with every buffer the bytes
// passed through wiped afterwards. Blocking file input, for files of a few
// kilobytes; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>

namespace orrery::prod::security {

// Largest file `read_utf8_file` reads: 1 MiB.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{1} << 20;

// Reads the whole file at `path`, which must be a regular file of UTF-8
// text of at most `kMaxReadFileBytes`, into `content`. Returns the text of
// the failure, if any ("No such file or directory (os error 2)", "Is a
// directory (os error 21)", "not a regular file", "file is larger than
// 1048576 bytes", "stream did not contain valid UTF-8"); `content` is then
// empty. Anything but a regular file (a FIFO, a device, a socket) is refused
// at once, never waited on; a file that grows while it is read fails at the
// bound instead of filling memory. The failure text never holds the file's
// content.
std::optional<std::string> read_utf8_file(const std::string& path, std::string& content);

}  // namespace orrery::prod::security
