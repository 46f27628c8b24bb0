#include "shell/despachar_comando.h"

#include <fmt/format.h>

#include <memory>

namespace shell {

namespace {

// The commands of the table never throw: the table itself turns a body that dies into its answer,
// for every caller. This guard only keeps the UI thread and the workers from a `Comando` that
// breaks that contract.
util::Expected<util::json::Json, std::string> run_body(const Comando& command, const std::string& name,
                                                       const util::json::Json& args) {
  try {
    return command.run(args);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("tarefa {} interrompida: {}", name, error.what()));
  } catch (...) {
    return std::unexpected(fmt::format("tarefa {} interrompida: erro desconhecido", name));
  }
}

}  // namespace

bool despachar_comando(const framework::AppHandle& app, framework::Invoke& invoke, const FindCommand& find) {
  std::optional<Comando> command = find(app, invoke.cmd);
  if (!command) {
    return false;
  }
  if (command->instant) {
    invoke.reply.answer(run_body(*command, invoke.cmd, invoke.args));
    return true;
  }
  auto reply = std::make_shared<framework::Reply>(std::move(invoke.reply));
  auto started = app.spawn_blocking([command = std::move(*command), name = invoke.cmd, args = std::move(invoke.args),
                                     reply] { reply->answer(run_body(command, name, args)); });
  if (!started) {
    reply->reject(fmt::format("não foi possível iniciar {}: {}", invoke.cmd, started.error()));
  }
  return true;
}

}  // namespace shell
