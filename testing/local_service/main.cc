// orrery-local-service: the local service as a program, for the Java and
// Python tests and the demo. It listens on 127.0.0.1, prints "PORT=<n>" as its
// first line on standard output and "CA_FILE=<path>" as its second, serves
// until SIGTERM or SIGINT, and stops cleanly. Tests drive it through its admin
// API under /__admin/.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "local_service.h"
#include "test_ca.h"

namespace {

constexpr const char* kUsage =
    "usage: orrery-local-service [--port N] [--threads N] [--lean] [--tls] [--ca-file PATH]\n"
    "\n"
    "The Corvane service's endpoints on 127.0.0.1, for tests and the demo. Prints\n"
    "PORT=<n>, then CA_FILE=<path>, and serves until SIGTERM or SIGINT. Both stages of\n"
    "the pipe information lie on this service's own object store: a client reaches\n"
    "it with https_proxy=http://127.0.0.1:<n> and SSL_CERT_FILE=<path> in its\n"
    "environment. The admin API is under /__admin/ (see testing/local_service/README.md).\n"
    "\n"
    "  --port N       listen on 127.0.0.1:N (default: an ephemeral port)\n"
    "  --threads N    I/O threads, 1 to 64 (default 2; 8 with --lean)\n"
    "  --lean         for benchmarks: keep no rows, record no request bodies, forget\n"
    "                 a stored file once a fragment spanning it is registered, and\n"
    "                 serve on 8 threads; checks and answers stay the same\n"
    "  --tls          serve HTTPS, with a certificate of the CA in CA_FILE\n"
    "  --ca-file PATH where to write the certificate of the CA made at start-up\n"
    "                 (default: a new file in $TMPDIR, removed at exit)\n"
    "  --help         print this and exit\n";

// A refused argument: what is wrong, then the usage, on standard error.
int usage_error(const std::string& problem) {
  std::fprintf(stderr, "orrery-local-service: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

bool parse_number(std::string_view text, uint32_t max, uint32_t& out) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using orrery::local_service::LocalService;
  using orrery::local_service::Options;
  using orrery::local_service::TestCa;

  // Request bodies of many MB come and go all the time: keep the memory they
  // free for the next ones rather than mapping fresh pages (and faulting them
  // in) for each.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  Options options;
  options.own_stage = true;
  std::string ca_file;
  bool own_ca_file = false;  // made here, so removed at exit
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool takes_value = arg == "--port" || arg == "--threads" || arg == "--ca-file";
    if (takes_value && i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    uint32_t number = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--lean") {
      options.lean = true;
    } else if (arg == "--port") {
      if (!parse_number(argv[++i], 65535, number)) {
        return usage_error("--port needs a number from 0 to 65535, not '" + std::string(argv[i]) +
                           "'");
      }
      options.port = static_cast<uint16_t>(number);
    } else if (arg == "--threads") {
      if (!parse_number(argv[++i], 64, number) || number == 0) {
        return usage_error("--threads needs a number from 1 to 64, not '" + std::string(argv[i]) +
                           "'");
      }
      options.threads = number;
    } else if (arg == "--ca-file") {
      ca_file = argv[++i];
    } else {
      return usage_error("unknown argument '" + std::string(arg) + "'");
    }
  }

  // Block the stop signals in every thread (the service's threads inherit
  // the mask) and take them with sigwait on this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The CA signs the listener's certificate (with --tls) and the own
  // stage's, which clients trust through its certificate file.
  std::string error;
  options.ca = TestCa::create(&error);
  if (!options.ca) {
    std::fprintf(stderr, "orrery-local-service: %s\n", error.c_str());
    return 1;
  }
  if (ca_file.empty()) {
    const char* dir = std::getenv("TMPDIR");
    ca_file = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
              "/orrery-local-service-ca-" + std::to_string(getpid()) + ".pem";
    own_ca_file = true;
  }
  if (!options.ca->write_certificate(ca_file, &error)) {
    std::fprintf(stderr, "orrery-local-service: %s\n", error.c_str());
    return 1;
  }

  LocalService service(options);
  if (!service.start(&error)) {
    std::fprintf(stderr, "orrery-local-service: %s\n", error.c_str());
    if (own_ca_file) unlink(ca_file.c_str());
    return 1;
  }
  std::printf("PORT=%u\n", static_cast<unsigned>(service.port()));
  std::printf("CA_FILE=%s\n", ca_file.c_str());
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  service.stop();
  if (own_ca_file) unlink(ca_file.c_str());
  std::fprintf(stderr, "orrery-local-service: stopped on signal %d\n", signal);
  return 0;
}
