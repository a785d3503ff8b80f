#pragma once

// OpenSSL in a process that exits while this library's threads still run.
//
// By default OpenSSL frees its global state (locks, providers, error tables)
// from one of the process's exit handlers. The library's runtime threads are
// never joined (a host may exit from any thread, with transfers on the wire
// and a batch being encrypted), so that cleanup would free what the I/O
// thread or a worker is using at that moment.
//
// When the library is loaded, before anything of it runs, OpenSSL is
// initialised without that exit handler: its memory goes with the process.
// A host that initialised OpenSSL before loading the library (a Python
// program that imported ssl or hashlib first) keeps OpenSSL's exit handler,
// and a host may call OPENSSL_cleanup itself; for both, a stop handler
// registered with OpenSSL stops every runtime the process started
// (`stop_runtimes_for_exit`) before OpenSSL frees anything. The handler's
// code must stay mapped until the process ends: the libraries that hosts
// load are linked never to be unloaded.

namespace orrery::platform::crypto {

// Does the above once per process; later calls do nothing. It runs when the
// library is loaded; the HTTP transport and the crypto module call it as well,
// so that every program using either links it. Any thread.
void prepare_openssl_for_process_exit();

}  // namespace orrery::platform::crypto
