#pragma once

// Reading the small files that hold credentials (a private key, a workload
// token): the whole file at once, as UTF-8 text, with every buffer the bytes
// passed through wiped afterwards. Blocking file input, for files of a few
// kilobytes; safe from any thread.

#include <optional>
#include <string>

namespace orrery::prod::security {

// Reads the whole file at `path`, which must be UTF-8 text, into `content`.
// Returns the text of the failure, if any ("No such file or directory (os
// error 2)", "stream did not contain valid UTF-8"); `content` is then empty.
// The failure text never holds the file's content.
std::optional<std::string> read_utf8_file(const std::string& path, std::string& content);

}  // namespace orrery::prod::security
