// orrery-local-service: the local service as a program, for the Java and
// Python tests and the demo. It listens on 127.0.0.1, prints "PORT=<n>" as its
// first line on standard output (then "CA_FILE=<path>" with --tls), serves
// until SIGTERM or SIGINT, and stops cleanly. Tests drive it through its admin
// API under /__admin/.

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
    "usage: orrery-local-service [--port N] [--threads N] [--lean] [--tls [--ca-file PATH]]\n"
    "  --port N       listen on 127.0.0.1:N (default: an ephemeral port)\n"
    "  --threads N    I/O threads (default 2)\n"
    "  --lean         keep no rows and record no request bodies (benchmarks)\n"
    "  --tls          serve HTTPS with a certificate of a CA made at start-up\n"
    "  --ca-file PATH where to write that CA's certificate (default: a new file in $TMPDIR)\n";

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

  Options options;
  std::string ca_file;
  bool own_ca_file = false;  // made here, so removed at exit
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    uint32_t number = 0;
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--lean") {
      options.keep_rows = false;
      options.full_body_limit = 0;
      options.body_prefix_limit = 0;
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], 65535, number)) {
      options.port = static_cast<uint16_t>(number);
      ++i;
    } else if (arg == "--threads" && has_value && parse_number(argv[i + 1], 64, number) &&
               number > 0) {
      options.threads = number;
      ++i;
    } else if (arg == "--ca-file" && has_value) {
      ca_file = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // Block the stop signals in every thread (the service's threads inherit
  // the mask) and take them with sigwait on this one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  if (options.tls) {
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
  }

  LocalService service(options);
  if (!service.start(&error)) {
    std::fprintf(stderr, "orrery-local-service: %s\n", error.c_str());
    return 1;
  }
  std::printf("PORT=%u\n", static_cast<unsigned>(service.port()));
  if (options.tls) std::printf("CA_FILE=%s\n", ca_file.c_str());
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&stop_signals, &signal) != 0) {
  }
  service.stop();
  if (own_ca_file) unlink(ca_file.c_str());
  std::fprintf(stderr, "orrery-local-service: stopped on signal %d\n", signal);
  return 0;
}
