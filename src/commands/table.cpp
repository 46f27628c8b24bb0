/*
 * Maps command names to bodies and turns each outcome into JSON or an error text. `all_commands`
 * wraps each row of `kRows` in a `Command` whose closure calls `run_row`, and `find_command`
 * searches that list by name. `run_row` presents the arguments as `Fields` and runs the body,
 * which reads its arguments, calls the operation and converts the result through `answer`.
 * Ordinary failures travel back as error values, while an exception becomes the row's dead-task
 * text. Long downloads and installs also register a cancel flag and leave its key where `run_row`
 * can still read it after the body has unwound.
 */
#include "commands/table.h"
#include "commands/table_detail.h"

#include "commands/adb_install.h"
#include "commands/admin.h"
#include "commands/app_settings.h"
#include "commands/database.h"
#include "commands/environment.h"
#include "commands/folders_and_logs.h"
#include "commands/install.h"
#include "commands/lifecycle.h"
#include "commands/local_state.h"
#include "commands/records.h"
#include "commands/session/session.h"
#include "commands/update_gate.h"
#include "services/adb.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace commands {

namespace {

using util::json::Fields;
using util::json::Json;
using Answer = util::Expected<Json, std::string>;

// What a body gets: the application, its arguments (each error worded as the table's argument
// error), and where a cancellable body puts its cancel key once it holds its flag, so that its
// dead-task text names it.
struct Call {
  const AppHandle& app;
  const Fields& args;
  // Refers to a string owned by `run_row`, so a key written here survives when the body's own
  // locals are destroyed by an exception.
  std::string& cancel_key;
};

using Body = Answer (*)(const Call& call);

// One command of the table.
struct Row {
  // Used for lookup, in argument errors and in dead-task texts; it must be unique, since searches
  // stop at the first match.
  std::string_view name;
  // Copied unchanged into the row's `Command`; `run_row` treats instant and other rows alike.
  bool instant = false;
  // The answer when the body died: "{description}" stands for "a tarefa {name} falhou: {what}",
  // "{key}" for the cancel key.
  std::string_view dead_task = "{description}";
  // A plain function pointer, so a lambda used as a body must capture nothing and gets its context
  // through `Call`. Null occurs only in the temporary row of `dead_task_text`, which is never run.
  Body body = nullptr;
};

// The answer of a body's result: its value through `write`, or its error text unchanged.
template <class T, class E, class Write>
Answer answer(util::Expected<T, E> result, Write write) {
  if (!result) {
    // A string error is moved out as it is; any other error type must offer `display()`, as
    // `SessionError` does.
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(std::move(result.error()));
    } else {
      return std::unexpected(result.error().display());
    }
  }
  // Success without a value is answered with JSON null. `write` is not instantiated for void, so
  // the overload below also serves void results.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return write(*result);
  }
}

// For results that `Json` can be built from directly, such as strings, numbers and booleans.
template <class T, class E>
Answer answer(util::Expected<T, E> result) {
  return answer(std::move(result), [](const auto& value) { return Json(value); });
}

// Without a cancel registry the body still needs a flag, so it gets a fresh one that is in no
// registry and starts as false.
CancelFlag download_flag(const AppHandle& app, const std::string& key) {
  return app.cancel_flags ? app.cancel_flags->register_flag(key) : std::make_shared<std::atomic<bool>>(false);
}

// Unlike `download_flag`, this can fail: an error from `register_install` becomes the command's
// answer.
util::Expected<CancelFlag, std::string> install_flag(const AppHandle& app, const std::string& key) {
  if (!app.cancel_flags) {
    return std::make_shared<std::atomic<bool>>(false);
  }
  return app.cancel_flags->register_install(key);
}

// The order matters: the request is read before anything is registered, so a bad argument leaves
// no registration, and the guard exists before the blocking call, so it also runs when that call
// throws.
Answer run_download_artifact(const Call& call) {
  const auto request = TRY(call.args.record("request", ArtifactRequest::from_command));
  const CancelFlag flag = download_flag(call.app, request.platform);
  // The table's own guard removes the registration even if the body never gets to build its.
  const ClearOnDrop clear(call.app.cancel_flags, request.platform, flag);
  call.cancel_key = request.platform;
  return answer(download_artifact_blocking(call.app, request, flag),
                [](const SavedArtifact& saved) { return saved.to_json(); });
}

Answer run_install_runtime(const Call& call) {
  const auto platform = TRY(call.args.string("platform"));
  const auto request = TRY(call.args.record("request", RuntimeRequest::from_command));
  // An error returns here, before the guard is built, so a refused install runs no cleanup for
  // this key.
  const CancelFlag flag = TRY(install_flag(call.app, platform));
  const ClearOnDrop clear(call.app.cancel_flags, platform, flag);
  call.cancel_key = platform;
  return answer(install_runtime_blocking(call.app, platform, request, flag));
}

Answer run_install_release(const Call& call) {
  const auto request = TRY(call.args.record("request", InstallRequest::from_command));
  // A reference into `request`, which is declared before the guard and therefore outlives it.
  const std::string& key = request.plan.app;
  const CancelFlag flag = TRY(install_flag(call.app, key));
  const ClearOnDrop clear(call.app.cancel_flags, key, flag);
  // Set only after the flag is held. If an exception comes earlier, the key is still empty and the
  // dead-task text shows nothing in its place.
  call.cancel_key = key;
  return answer(install_release_blocking(call.app, request, flag),
                [](const install::executor::Outcome& outcome) { return outcome.to_json(); });
}

// Each row makes one command reachable. Bodies that use `TRY` or return a bare `Json` spell out
// `-> Answer`, because the deduced return type would not fit `Body`. Arguments are read one after
// another before the operation is called, so the first bad one decides the error and the operation
// does not start.
constexpr Row kRows[] = {
    {.name = "adb_restart",
     .body = [](const Call&) { return answer(util::Expected<void, std::string>(adb::restart())); }},
    {.name = "adb_install",
     .body = [](const Call& call) -> Answer {
       const auto serial = TRY(call.args.string("serial"));
       const auto path = TRY(call.args.string("path"));
       return answer(adb_install(serial, path));
     }},
    {.name = "adb_devices",
     .body =
         [](const Call&) {
           // Wrapped in `Expected` because `answer` deduces its value and error types from one.
           return answer(util::Expected<adb::AdbScan, std::string>(adb::scan()),
                         [](const adb::AdbScan& scan) { return adb::to_json(scan); });
         }},
    {.name = "ensure_disk_space",
     .body = [](const Call& call) -> Answer {
       const auto needed = TRY(call.args.u64("neededBytes"));
       return answer(ensure_disk_space(needed));
     }},
    {.name = "disk_free_mb",
     .body =
         [](const Call&) {
           // Tests whether a number is present, not its value: 0 is answered as 0, and null means
           // that no figure came back.
           return answer(disk_free_mb(),
                         [](const std::optional<std::uint64_t>& mb) { return mb ? Json(*mb) : Json(nullptr); });
         }},
    {.name = "create_admin",
     .body =
         [](const Call&) {
           return answer(create_admin(), [](const AdminCredentials& credentials) { return credentials.to_json(); });
         }},
    {.name = "can_create_admin", .body = [](const Call&) { return answer(can_create_admin()); }},
    {.name = "save_app_settings",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       const auto values = TRY(call.args.string_map("values"));
       return answer(save_app_settings(platform, values));
     }},
    {.name = "app_settings",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(app_settings(platform), [](const std::vector<AppSetting>& settings) {
         // Starting from an array makes an empty list come out as `[]`; a default `Json` would be
         // null.
         Json list = Json::array();
         for (const auto& setting : settings) {
           list.push_back(setting.to_json());
         }
         return list;
       });
     }},
    {.name = "read_app_log",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(read_app_log(platform));
     }},
    {.name = "cancel_install",
     .instant = true,
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(cancel_install(call.app, platform));
     }},
    {.name = "uninstall_app",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(uninstall_app(platform));
     }},
    {.name = "open_app_folder",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(open_app_folder(platform));
     }},
    {.name = "stop_all_apps", .body = [](const Call& call) { return answer(stop_all_apps(call.app.maintenance)); }},
    {.name = "stop_app",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(stop_app(platform));
     }},
    {.name = "start_app",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(start_app(platform), [](const supervise::ProcessInfo& info) { return info.to_json(); });
     }},
    {.name = "log_line",
     .body = [](const Call& call) -> Answer {
       const auto line = TRY(call.args.string("line"));
       return answer(log_line(line));
     }},
    {.name = "session_clear", .body = [](const Call&) { return answer(session::clear()); }},
    {.name = "session_save",
     .body = [](const Call& call) -> Answer {
       // The errors of `from_command` name keys and JSON types, so its text carries no token into
       // the argument error.
       const auto stored = TRY(call.args.record("session", session::Session::from_command));
       return answer(session::save(stored));
     }},
    {.name = "session_load",
     .body =
         [](const Call&) {
           // No stored session is a success with null, which the UI can tell apart from a keyring
           // error.
           return answer(session::load(), [](const std::optional<session::Session>& stored) {
             return stored ? stored->to_json() : Json(nullptr);
           });
         }},
    {.name = "rotate_database_password",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(rotate_database_password(platform));
     }},
    {.name = "provision_database",
     .body = [](const Call& call) -> Answer {
       const auto platform = TRY(call.args.string("platform"));
       return answer(provision_database(platform));
     }},
    {.name = "download_artifact",
     .dead_task = "download de {key} interrompido: {description}",
     .body = run_download_artifact},
    {.name = "download_folder", .body = [](const Call& call) { return answer(download_folder(call.app)); }},
    {.name = "install_runtime", .dead_task = "instalação interrompida: {description}", .body = run_install_runtime},
    {.name = "runtime_platforms",
     .instant = true,
     .body = [](const Call&) -> Answer { return Json(runtime_platforms()); }},
    {.name = "runtime_target", .instant = true, .body = [](const Call&) -> Answer { return Json("linux-x64"); }},
    {.name = "install_release",
     .dead_task = "instalação de {key} interrompida: {description}",
     .body = run_install_release},
    {.name = "set_branch",
     .body = [](const Call& call) -> Answer {
       const auto branch = TRY(call.args.string("branchId"));
       return answer(set_branch(branch));
     }},
    {.name = "driver_failed",
     .instant = true,
     .body = [](const Call& call) -> Answer {
       const auto package = TRY(call.args.string("package"));
       const auto target = TRY(call.args.string("target"));
       driver_failed(package, target);
       // There is no result to convert, so the answer is null, as for a void operation.
       return Json(nullptr);
     }},
    {.name = "install_driver",
     .body = [](const Call& call) -> Answer {
       // All five arguments are read before `install_driver` is called; only the signature may be
       // left out.
       const auto package = TRY(call.args.string("package"));
       const auto target = TRY(call.args.string("target"));
       const auto url = TRY(call.args.string("url"));
       const auto sha256 = TRY(call.args.string("sha256"));
       const auto signature = TRY(call.args.optional_string("signature"));
       return answer(install_driver(call.app, package, target, url, sha256, signature));
     }},
    {.name = "bravik_update_gate",
     .body = [](const Call& call) -> Answer {
       const auto installed = TRY(call.args.optional_string("installed"));
       const auto latest = TRY(call.args.optional_string("latest"));
       return answer(bravik_update_gate(installed, latest),
                     [](const auto_update::Veredito& verdict) { return auto_update::to_json(verdict); });
     }},
    {.name = "local_state",
     .body =
         [](const Call&) { return answer(local_state(), [](const LocalState& state) { return state.to_json(); }); }},
};

// The answer of `row` whose body died with the exception being handled: its dead-task text.
// Call it only inside a catch handler.
std::string dead_task_answer(const Row& row, std::string_view key) {
  std::string description;
  try {
    // Rethrows the exception being handled to recover its type and text. With no exception active,
    // this statement would terminate the process.
    throw;
  } catch (const std::exception& e) {
    description = fmt::format("a tarefa {} falhou: {}", row.name, e.what());
  } catch (...) {
    description = fmt::format("a tarefa {} falhou: exceção desconhecida", row.name);
  }
  // `fmt::runtime` is needed because the template is chosen by row at run time. If
  // `install_release` dies with key `app` and `what()` "disk full", the answer is "instalação de
  // app interrompida: a tarefa install_release falhou: disk full". A template without `{key}` is
  // fine, as fmt ignores unused named arguments, and braces inside the description are not parsed
  // again.
  return fmt::format(fmt::runtime(row.dead_task), fmt::arg("key", key), fmt::arg("description", description));
}

// Runs `row`'s body on `args`. The one place where a body that throws becomes an answer: its
// dead-task text, told to the application's panic reporter first (an empty text when even that
// fails). Never throws.
Answer run_row(const Row& row, const AppHandle& app, const Json& args) {
  // Declared outside the `try` so that the handler can read what the body stored.
  std::string cancel_key;
  try {
    // Built inside the `try`, so an exception from here is answered too. For `stop_app` and the
    // key `platform`, an argument error begins "argumento `platform` inválido para o comando
    // `stop_app`: ".
    const Fields fields = Fields::of_arguments(args, [&row](std::string_view key, std::string_view message) {
      return fmt::format("argumento `{}` inválido para o comando `{}`: {}", key, row.name, message);
    });
    return row.body(Call{app, fields, cancel_key});
  } catch (...) {
    // Formatting can run out of memory and the reporter can throw, so both are guarded; if the
    // reporter throws, the text already made is dropped as well.
    try {
      std::string text = dead_task_answer(row, cancel_key);
      if (app.report_panic) {
        app.report_panic(text);
      }
      return std::unexpected(std::move(text));
    } catch (...) {
      // An empty string needs no allocation, so this last resort works even when memory is short.
      return std::unexpected(std::string());
    }
  }
}

}  // namespace

// The table is built on the first call, under C++'s thread-safe static initialisation, and not
// changed afterwards, so the span and pointers into it stay valid until static objects are
// destroyed at exit.
std::span<const Command> all_commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> commands;
    for (const Row& row : kRows) {
      // The closure keeps a reference to the row. That is sound because `row` is bound by
      // reference to an element of `kRows`, which has static storage; a loop over copies would
      // leave it dangling.
      commands.push_back(Command{row.name, row.instant,
                                 [&row](const AppHandle& app, const Json& args) { return run_row(row, app, args); }});
    }
    return commands;
  }();
  return table;
}

namespace detail {

// Must be called while an exception is being handled, since `dead_task_answer` rethrows it. An
// unknown command gets a temporary row with the default template: name `x` and `what()` "y" give
// "a tarefa x falhou: y".
std::string dead_task_text(std::string_view command, std::string_view key) {
  const auto* row = std::ranges::find(kRows, command, &Row::name);
  return dead_task_answer(row != std::end(kRows) ? *row : Row{.name = command}, key);
}

}  // namespace detail

// Matches the exact name, case included, and gives null for an unknown one. The pointer refers to
// the static table, so the caller must not free it.
const Command* find_command(std::string_view name) {
  for (const auto& command : all_commands()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace commands
