#pragma once

#include "commands/app.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

// The 33 commands of the UI by name: how each reads its arguments, where it runs and how its
// result becomes the answer. The shell only chooses the thread (an `instant` command on the UI
// thread, any other on a worker) and delivers the answer; everything else is here, so every
// command can be run without a window.
//
// Texts of the table itself:
// - Argument error: "argumento `{key}` inválido para o comando `{command}`: {message}", where
//   the message is the reader's: "missing field `{}`", "invalid type: {found}, expected {what}",
//   or the record reader's own text (a request record, `session`).
// - Dead body (an exception escaped it): the description "a tarefa {command} falhou: {what}"
//   ("exceção desconhecida" when it carries no text); "download de {} interrompido: {}" (the
//   request's `platform`) for `download_artifact`, "instalação de {} interrompida: {}" (the
//   plan's `app`) for `install_release`, "instalação interrompida: {}" for `install_runtime`,
//   the description alone for every other command.
// - A second `install_release` or `install_runtime` under a name whose install still runs:
//   "já existe uma instalação de {} em andamento", before any body runs; the running install
//   keeps its flag and stays cancellable.
//
// The argument object arrives parsed. A key given twice in it (or in a request record) can only
// be refused where the text is parsed: the shell parses with `util::json::parse_strict`.
namespace commands {

struct Command {
  std::string_view name;
  bool instant;  // answered on the UI thread: cancel_install, driver_failed, runtime_platforms, runtime_target
  // Reads the arguments by key in the table's order (argument error on the first failing one: no
  // body, no flag), registers the cancel flag for the three cancellable commands, runs the body and
  // turns its result into the answer: the JSON value (null for none) or the error text. A body
  // that throws becomes the command's dead-task text; never throws.
  std::function<util::Expected<util::json::Json, std::string>(const AppHandle&, const util::json::Json& args)> run;
};

// The command named exactly `name`, or nullptr.
const Command* find_command(std::string_view name);

// All 33, in a fixed order.
std::span<const Command> all_commands();

}  // namespace commands
