#pragma once

#include "framework/app.h"
#include "shell/command_layer.h"

namespace shell {

// The command handler. Finds the command named `invoke.cmd` with `find`; false when there is
// none (the framework then fails the call as not found). An instant command runs now, on the
// UI thread, and its answer is given before this returns; any other becomes one task of the
// blocking worker pool, which runs the body and answers through the reply channel (the answer
// reaches the page through the main loop; the worker never waits for it). A body that throws
// in spite of its contract answers "tarefa {name} interrompida: {what}"; a task that cannot
// be started answers "não foi possível iniciar {name}: {error}". UI thread.
bool despachar_comando(const framework::AppHandle& app, framework::Invoke& invoke, const FindCommand& find);

}  // namespace shell
