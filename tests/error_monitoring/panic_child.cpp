// A process that starts error reporting the way the launcher does and then dies in one of the
// ways a launcher can: `panic_child MODE BASE KEY [PATIENCE_MS]`. With PATIENCE_MS, a fatal end
// waits that long for its report, and a request may take that long, in place of the launcher's
// own limits.
//   fatal-start  a fatal start-up error on the main thread: reported, then exit status 101
//   terminate    an exception escapes a worker thread and reaches std::terminate
//   abort        a worker thread fails an internal check and calls abort()
//   segv         a worker thread receives SIGSEGV
#include "error_monitoring/error_monitoring.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace {

void on_worker(void (*body)()) {
  std::thread worker([body] {
    pthread_setname_np(pthread_self(), "pelto-worker");
    body();
  });
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: panic_child MODE BASE KEY [PATIENCE_MS]\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  error_monitoring::Settings settings;
  settings.base = argv[2];
  settings.public_key = argv[3];
  if (argc == 5) {
    const std::chrono::milliseconds patience{std::strtoull(argv[4], nullptr, 10)};
    settings.fatal_deadline = patience;
    settings.request_timeout = patience;
  }
  const auto guard = error_monitoring::start(settings);
  if (!guard) {
    return 3;
  }
  if (mode == "fatal-start") {
    error_monitoring::capture_fatal(error_monitoring::current_thread_name(),
                                    "falha ao construir o contexto do aplicativo: JWT_SECRET=0f1e2d3c nao lido");
    std::fflush(nullptr);
    std::_Exit(101);
  }
  if (mode == "terminate") {
    on_worker([] { throw std::runtime_error("estado inesperado na fila de downloads"); });
  } else if (mode == "abort") {
    on_worker([] { std::abort(); });
  } else if (mode == "segv") {
    on_worker([] { ::raise(SIGSEGV); });
  }
  return 4;
}
