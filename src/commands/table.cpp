#include "commands/table.h"

#include "adb.h"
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
#include "commands/update_gate.h"
#include "session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace commands {

namespace {

using util::json::Json;
using Answer = util::Expected<Json, std::string>;

// Reads one command's arguments by key, each failure worded as the table's argument error.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  util::Expected<std::string, std::string> text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return missing(key);
    }
    if (!value->is_string()) {
      return wrong(key, *value, "a string");
    }
    return value->get<std::string>();
  }

  util::Expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) {
      return std::optional<std::string>();
    }
    if (!value->is_string()) {
      return wrong(key, *value, "a string or null");
    }
    return std::optional<std::string>(value->get<std::string>());
  }

  util::Expected<std::uint64_t, std::string> u64(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return missing(key);
    }
    const auto number = util::json::as_u64(*value);
    if (!number) {
      return wrong(key, *value, "an unsigned 64-bit integer");
    }
    return *number;
  }

  // An object whose values are all strings, in key order: the order of an object's keys is not
  // kept on its way from the page, so nothing may depend on it.
  util::Expected<std::vector<std::pair<std::string, std::string>>, std::string> text_map(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return missing(key);
    }
    if (!value->is_object()) {
      return wrong(key, *value, "a map of strings");
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, item] : value->items()) {
      if (!item.is_string()) {
        return wrong(key, item, "a string");
      }
      pairs.emplace_back(name, item.get<std::string>());
    }
    std::ranges::sort(pairs);
    return pairs;
  }

  // The record read by `reader` (value in, the record or its reader's text out).
  template <class Reader>
  auto record(std::string_view key, Reader reader) const
      -> util::Expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
    const Json* value = find(key);
    if (value == nullptr) {
      return missing(key);
    }
    auto read = reader(*value);
    if (!read) {
      return std::unexpected(error(key, read.error()));
    }
    return std::move(*read);
  }

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) {
      return nullptr;
    }
    const auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  std::string error(std::string_view key, std::string_view message) const {
    return fmt::format("argumento `{}` inválido para o comando `{}`: {}", key, command_, message);
  }
  std::unexpected<std::string> missing(std::string_view key) const {
    return std::unexpected(error(key, util::json::missing_field(key)));
  }
  std::unexpected<std::string> wrong(std::string_view key, const Json& value, std::string_view expected) const {
    return std::unexpected(
        error(key, fmt::format("invalid type: {}, expected {}", util::json::describe(value), expected)));
  }

  std::string_view command_;
  const Json& args_;
};

// The answer of a body's result: its value through `write`, or its error text unchanged.
template <class T, class E, class Write>
Answer answer(util::Expected<T, E> result, Write write) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(std::move(result.error()));
    } else {
      return std::unexpected(result.error().display());
    }
  }
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return write(*result);
  }
}

template <class T, class E>
Answer answer(util::Expected<T, E> result) {
  return answer(std::move(result), [](const auto& value) { return Json(value); });
}

CancelFlag download_flag(const AppHandle& app, const std::string& key) {
  return app.cancel_flags ? app.cancel_flags->register_flag(key) : std::make_shared<std::atomic<bool>>(false);
}

util::Expected<CancelFlag, std::string> install_flag(const AppHandle& app, const std::string& key) {
  if (!app.cancel_flags) {
    return std::make_shared<std::atomic<bool>>(false);
  }
  return app.cancel_flags->register_install(key);
}

using Run = std::function<Answer(const AppHandle&, const Json&)>;

// The answer of a command whose body died with the exception being handled, told to the
// application's panic reporter first. Call it only inside a catch handler.
std::string dead_task(const AppHandle& app, std::string_view command, std::string_view key) {
  std::string text = detail::dead_task_text(command, key);
  if (app.report_panic) {
    app.report_panic(text);
  }
  return text;
}

// `run` with every exception turned into the description of the dead body.
Command make(std::string_view name, bool instant, Run run) {
  return Command{name, instant, [name, run = std::move(run)](const AppHandle& app, const Json& args) -> Answer {
                   try {
                     return run(app, args);
                   } catch (...) {
                     try {
                       return std::unexpected(dead_task(app, name, {}));
                     } catch (...) {
                       return std::unexpected(std::string());
                     }
                   }
                 }};
}

Answer run_download_artifact(const AppHandle& app, const Json& args) {
  const Args read("download_artifact", args);
  const auto request = TRY(read.record("request", ArtifactRequest::from_command));
  const CancelFlag flag = download_flag(app, request.platform);
  // The table's own guard removes the registration even if the body never gets to build its.
  const ClearOnDrop clear(app.cancel_flags, request.platform, flag);
  try {
    return answer(download_artifact_blocking(app, request, flag),
                  [](const SavedArtifact& saved) { return saved.to_json(); });
  } catch (...) {
    return std::unexpected(dead_task(app, "download_artifact", request.platform));
  }
}

Answer run_install_runtime(const AppHandle& app, const Json& args) {
  const Args read("install_runtime", args);
  const auto platform = TRY(read.text("platform"));
  const auto request = TRY(read.record("request", RuntimeRequest::from_command));
  const CancelFlag flag = TRY(install_flag(app, platform));
  const ClearOnDrop clear(app.cancel_flags, platform, flag);
  try {
    return answer(install_runtime_blocking(app, platform, request, flag));
  } catch (...) {
    return std::unexpected(dead_task(app, "install_runtime", platform));
  }
}

Answer run_install_release(const AppHandle& app, const Json& args) {
  const Args read("install_release", args);
  const auto request = TRY(read.record("request", InstallRequest::from_command));
  const std::string& key = request.plan.app;
  const CancelFlag flag = TRY(install_flag(app, key));
  const ClearOnDrop clear(app.cancel_flags, key, flag);
  try {
    return answer(install_release_blocking(app, request, flag),
                  [](const install::executor::Outcome& outcome) { return outcome.to_json(); });
  } catch (...) {
    return std::unexpected(dead_task(app, "install_release", key));
  }
}

std::vector<Command> build_table() {
  std::vector<Command> table;
  const auto add = [&](std::string_view name, bool instant, Run run) {
    table.push_back(make(name, instant, std::move(run)));
  };
  constexpr bool kInstant = true;
  constexpr bool kPool = false;

  add("adb_restart", kPool,
      [](const AppHandle&, const Json&) { return answer(util::Expected<void, std::string>(adb::restart())); });
  add("adb_install", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("adb_install", args);
    const auto serial = TRY(read.text("serial"));
    const auto path = TRY(read.text("path"));
    return answer(adb_install(serial, path));
  });
  add("adb_devices", kPool, [](const AppHandle&, const Json&) {
    return answer(util::Expected<adb::AdbScan, std::string>(adb::scan()),
                  [](const adb::AdbScan& scan) { return adb::to_json(scan); });
  });
  add("ensure_disk_space", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("ensure_disk_space", args);
    const auto needed = TRY(read.u64("neededBytes"));
    return answer(ensure_disk_space(needed));
  });
  add("disk_free_mb", kPool, [](const AppHandle&, const Json&) {
    return answer(disk_free_mb(),
                  [](const std::optional<std::uint64_t>& mb) { return mb ? Json(*mb) : Json(nullptr); });
  });
  add("create_admin", kPool, [](const AppHandle&, const Json&) {
    return answer(create_admin(), [](const AdminCredentials& credentials) { return credentials.to_json(); });
  });
  add("can_create_admin", kPool, [](const AppHandle&, const Json&) { return answer(can_create_admin()); });
  add("save_app_settings", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("save_app_settings", args);
    const auto platform = TRY(read.text("platform"));
    const auto values = TRY(read.text_map("values"));
    return answer(save_app_settings(platform, values));
  });
  add("app_settings", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("app_settings", args);
    const auto platform = TRY(read.text("platform"));
    return answer(app_settings(platform), [](const std::vector<AppSetting>& settings) {
      Json list = Json::array();
      for (const auto& setting : settings) {
        list.push_back(setting.to_json());
      }
      return list;
    });
  });
  add("read_app_log", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("read_app_log", args);
    const auto platform = TRY(read.text("platform"));
    return answer(read_app_log(platform));
  });
  add("cancel_install", kInstant, [](const AppHandle& app, const Json& args) -> Answer {
    const Args read("cancel_install", args);
    const auto platform = TRY(read.text("platform"));
    return answer(cancel_install(app, platform));
  });
  add("uninstall_app", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("uninstall_app", args);
    const auto platform = TRY(read.text("platform"));
    return answer(uninstall_app(platform));
  });
  add("open_app_folder", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("open_app_folder", args);
    const auto platform = TRY(read.text("platform"));
    return answer(open_app_folder(platform));
  });
  add("stop_all_apps", kPool, [](const AppHandle& app, const Json&) { return answer(stop_all_apps(app.maintenance)); });
  add("stop_app", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("stop_app", args);
    const auto platform = TRY(read.text("platform"));
    return answer(stop_app(platform));
  });
  add("start_app", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("start_app", args);
    const auto platform = TRY(read.text("platform"));
    return answer(start_app(platform), [](const supervise::ProcessInfo& info) { return info.to_json(); });
  });
  add("log_line", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("log_line", args);
    const auto line = TRY(read.text("line"));
    return answer(log_line(line));
  });
  add("session_clear", kPool, [](const AppHandle&, const Json&) { return answer(session::clear()); });
  add("session_save", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("session_save", args);
    const auto stored = TRY(read.record("session", session::Session::from_command));
    return answer(session::save(stored));
  });
  add("session_load", kPool, [](const AppHandle&, const Json&) {
    return answer(session::load(), [](const std::optional<session::Session>& stored) {
      return stored ? stored->to_json() : Json(nullptr);
    });
  });
  add("rotate_database_password", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("rotate_database_password", args);
    const auto platform = TRY(read.text("platform"));
    return answer(rotate_database_password(platform));
  });
  add("provision_database", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("provision_database", args);
    const auto platform = TRY(read.text("platform"));
    return answer(provision_database(platform));
  });
  add("download_artifact", kPool, run_download_artifact);
  add("download_folder", kPool, [](const AppHandle& app, const Json&) { return answer(download_folder(app)); });
  add("install_runtime", kPool, run_install_runtime);
  add("runtime_platforms", kInstant, [](const AppHandle&, const Json&) -> Answer { return Json(runtime_platforms()); });
  add("runtime_target", kInstant, [](const AppHandle&, const Json&) -> Answer { return Json("linux-x64"); });
  add("install_release", kPool, run_install_release);
  add("set_branch", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("set_branch", args);
    const auto branch = TRY(read.text("branchId"));
    return answer(set_branch(branch));
  });
  add("driver_failed", kInstant, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("driver_failed", args);
    const auto package = TRY(read.text("package"));
    const auto target = TRY(read.text("target"));
    driver_failed(package, target);
    return Json(nullptr);
  });
  add("install_driver", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("install_driver", args);
    const auto package = TRY(read.text("package"));
    const auto target = TRY(read.text("target"));
    const auto url = TRY(read.text("url"));
    const auto sha256 = TRY(read.text("sha256"));
    const auto signature = TRY(read.optional_text("signature"));
    return answer(install_driver(package, target, url, sha256, signature));
  });
  add("bravik_update_gate", kPool, [](const AppHandle&, const Json& args) -> Answer {
    const Args read("bravik_update_gate", args);
    const auto installed = TRY(read.optional_text("installed"));
    const auto latest = TRY(read.optional_text("latest"));
    return answer(bravik_update_gate(installed, latest),
                  [](const auto_update::Veredito& verdict) { return auto_update::to_json(verdict); });
  });
  add("local_state", kPool, [](const AppHandle&, const Json&) {
    return answer(local_state(), [](const LocalState& state) { return state.to_json(); });
  });
  return table;
}

}  // namespace

std::span<const Command> all_commands() {
  static const std::vector<Command> table = build_table();
  return table;
}

namespace detail {

std::string dead_task_text(std::string_view command, std::string_view key) {
  std::string description;
  try {
    throw;
  } catch (const std::exception& e) {
    description = fmt::format("a tarefa {} falhou: {}", command, e.what());
  } catch (...) {
    description = fmt::format("a tarefa {} falhou: exceção desconhecida", command);
  }
  if (command == "download_artifact") {
    return fmt::format("download de {} interrompido: {}", key, description);
  }
  if (command == "install_release") {
    return fmt::format("instalação de {} interrompida: {}", key, description);
  }
  if (command == "install_runtime") {
    return fmt::format("instalação interrompida: {}", description);
  }
  return description;
}

}  // namespace detail

const Command* find_command(std::string_view name) {
  for (const auto& command : all_commands()) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

}  // namespace commands
