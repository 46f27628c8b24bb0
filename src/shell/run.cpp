#include "shell/run.h"

#include "error_monitoring/error_monitoring.h"
#include "framework/app.h"
#include "framework/renderer.h"
#include "services/watchdog.h"
#include "shell/bandeja.h"
#include "shell/command_layer.h"
#include "shell/context.h"
#include "shell/despachar_comando.h"
#include "shell/preparar_app.h"
#include "shell/test_switches.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace shell {

namespace {

[[noreturn]] void end(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A fatal start-up error: reported (waiting a short while for the report to go out), written to
// standard error, and the end of the process with status 101.
[[noreturn]] void fatal(const std::string& text) {
  error_monitoring::capture_fatal(error_monitoring::current_thread_name(), text);
  std::fprintf(stderr, "pelto: %s\n", text.c_str());
  end(101);
}

struct ContextThread {
  std::optional<util::Expected<framework::Context, std::string>> result;
};

void* build_context(void* data) {
  auto* thread = static_cast<ContextThread*>(data);
  try {
    thread->result.emplace(inner());
  } catch (const std::exception& error) {
    thread->result.emplace(std::unexpected(std::string(error.what())));
  }
  return nullptr;
}

// The application context, built on a thread of its own with an 8 MiB stack and joined at once.
framework::Context context_on_thread() {
  ContextThread thread;
  pthread_t id{};
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
    if (error == 0) {
      error = pthread_create(&id, &attributes, build_context, &thread);
    }
    pthread_attr_destroy(&attributes);
  }
  if (error != 0) {
    fatal(std::string("não foi possível criar a thread de 8 MiB do contexto: ") + std::strerror(error));
  }
  pthread_join(id, nullptr);
  if (!thread.result || !*thread.result) {
    fatal("falha ao construir o contexto do aplicativo: " + (thread.result ? thread.result->error() : "?"));
  }
  return std::move(**thread.result);
}

}  // namespace

void run() {
  // The environment is set before any other thread exists.
  framework::choose_renderer();
  // Error reporting starts before the builder and before any other thread exists; the guard
  // lives as long as the process.
  const auto error_reporting = error_monitoring::start();

  framework::Builder builder;
  add_extensions(builder);

  const CommandLayer layer = command_layer();
  layer.register_state(builder);
  builder.manage(watchdog::Maintenance());

  builder.setup([start = layer.start_supervised](framework::App& app) { return preparar_app(app, start); })
      .on_window_event(esconder_ao_fechar)
      .invoke_handler([find = layer.find](const framework::AppHandle& app, framework::Invoke& invoke) {
        return despachar_comando(app, invoke, find);
      });
  builder.allow_automation(test_switches::automation_requested());

  framework::Context context = context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) {
    fatal("falha ao executar o aplicativo: " + app.error());
  }
  if (auto opened = app->open_display(); !opened) {
    fatal("falha ao executar o aplicativo: " + opened.error());
  }
  end(app->run());
}

}  // namespace shell
