#include "util/unicode_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace orrery::util {
namespace {

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceAndStopsAtBytesThatAreNotUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2\xa0 key \xe3\x80\x80", "key"},            // no-break and ideographic spaces
      {"\xe2\x80\xa8x y\xe2\x80\x89", "x y"},          // line separator, thin space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero-width space is not white space
      {" \xff x \xc3", "\xff x \xc3"},                 // broken UTF-8 ends the run at each end
      {std::string(" \0 ", 3), std::string("\0", 1)},  // NUL is content
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
}

TEST(UnicodeTextTest, CaseMappingIsFullAndIgnoresTheProcessLocale) {
  // A Turkish locale would map "i" to a dotted capital if the locale were used.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(to_upper_full("straße_user.i"), "STRASSE_USER.I");
  EXPECT_EQ(to_upper_full("ǆ"), "Ǆ");
  EXPECT_EQ(to_lower_full("HTTPS"), "https");
  EXPECT_EQ(to_lower_full("İ"), "i\xcc\x87");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace orrery::util
