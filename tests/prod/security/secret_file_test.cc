#include "prod/security/secret_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orrery::prod::security {
namespace {

// A credential file is read to at most 1 MiB: a device without an end or a
// file past the bound is refused instead of filling memory, and a directory
// is refused as such.
TEST(SecretFileTest, ReadingStopsAtTheBoundAndRefusesADirectory) {
  char folder_template[] = "/tmp/orrery-secret-file-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template;
  const std::string at_bound = folder + "/at-bound";
  std::ofstream(at_bound, std::ios::binary) << std::string(kMaxReadFileBytes, 'k');
  const std::string too_large = folder + "/too-large";
  std::ofstream(too_large, std::ios::binary) << std::string(kMaxReadFileBytes + 1, 'k');

  struct Case {
    std::string path;
    std::optional<std::string> failure;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {at_bound, std::nullopt, kMaxReadFileBytes},
      {too_large, "file is larger than 1048576 bytes", 0},
      {"/dev/zero", "file is larger than 1048576 bytes", 0},
      {folder, "Is a directory (os error 21)", 0},
      {folder + "/missing", "No such file or directory (os error 2)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string content = "left over";
    EXPECT_EQ(read_utf8_file(c.path, content), c.failure);
    EXPECT_EQ(content.size(), c.size);
  }
  ::unlink(at_bound.c_str());
  ::unlink(too_large.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace orrery::prod::security
