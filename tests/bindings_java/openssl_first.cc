// liborrery_openssl_first.so: a native library of a JVM that sets OpenSSL up
// the ordinary way when it is loaded, before the JNI library is, as another
// native library of a host may. OpenSSL then keeps its own cleanup for the
// process's exit.

#include <openssl/crypto.h>

namespace {

// An initialisation that asks for nothing does nothing; this is what a
// library that reads OpenSSL's configuration file does first.
__attribute__((constructor)) void set_openssl_up() {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

}  // namespace
