#include "platform/crypto/openssl_process.h"

#include <openssl/crypto.h>

#include <chrono>

#include "platform/runtime/runtime.h"

namespace orrery::platform::crypto {

namespace {

// How long OpenSSL's cleanup waits for the runtimes' threads to finish the
// handler each is running: a batch being compressed finishes well within
// it. A thread inside a host callback is not waited for at all.
constexpr auto kStopLimit = std::chrono::seconds(5);

void stop_library_threads() { stop_runtimes_for_exit(kStopLimit); }

}  // namespace

void prepare_openssl_for_process_exit() {
  static const bool prepared = [] {
    // Decides only when it is the process's first OpenSSL initialisation.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Stop handlers run first in OPENSSL_cleanup, before anything is freed.
    return OPENSSL_atexit(&stop_library_threads) == 1;
  }();
  (void)prepared;
}

namespace {

// Before the static initialisers of the program or library that links this
// one, so before anything of ours (or of a test peer in the same program)
// initialises OpenSSL.
__attribute__((constructor(101))) void prepare_at_load() { prepare_openssl_for_process_exit(); }

}  // namespace

}  // namespace orrery::platform::crypto
