#pragma once

// Runs test statements in a child process, for behaviour that happens once per
// process (the process-wide metrics recorder). Failures inside `body` are
// collected in the child and written to its stderr, so they show in the
// parent's report; the parent's check fails unless the child saw none.

#include <functional>

namespace orrery::test_support {

void expect_in_child(const std::function<void()>& body);

}  // namespace orrery::test_support
