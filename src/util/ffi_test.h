#pragma once

// The process-wide test log that host test suites read and empty through
// the exported functions `get_test_log`, `clear_test_log` and `free_string`
// (plain C calling convention, declared below) and the Java TestUtils hooks.
// Nothing in the library writes to it, so it reads as the empty text.
//
// Thread contract: any thread, any time; one mutex orders reads and clears
// and is held only while the text is joined.

#include <string>

namespace orrery::util::ffi_test {

// Every line in order, joined by a single line feed (none after the last).
std::string joined_log();

// Removes every line.
void clear_log();

}  // namespace orrery::util::ffi_test

extern "C" {

// A newly allocated NUL-terminated copy of the joined log, owned by the
// caller, who gives it back with `free_string`; null when no copy could be
// made.
__attribute__((visibility("default"))) char* get_test_log(void);

// Empties the log.
__attribute__((visibility("default"))) void clear_test_log(void);

// Releases a string from `get_test_log`; null is ignored.
__attribute__((visibility("default"))) void free_string(char* text);
}
