// The framework operations ("plugin:{area}|{operation}") that the permission set allows and
// this framework provides. Operations of the set that it does not provide are refused with
// their own text.
#include "framework/detail/core.h"
#include "framework/detail/opener.h"
#include "framework/detail/ui_thread.h"

#include <fmt/format.h>

namespace framework::detail {

namespace {

// Reads one string from the arguments. Both failures name the command: one for arguments that
// cannot be read as fields, one for the value itself.
util::Expected<std::string, std::string> text_arg(const Invoke& invoke, std::string_view key) {
  const auto fields = util::json::Fields::of(invoke.args);
  if (!fields) {
    return std::unexpected(fmt::format("argumentos inválidos para {}: {}", invoke.cmd, fields.error()));
  }
  auto value = fields->string(key);
  if (!value) {
    return std::unexpected(fmt::format("argumento inválido para {}: {}", invoke.cmd, value.error()));
  }
  return *value;
}

// Reads the number that "check" handed to the page as "rid", with the same two kinds of failure as
// `text_arg`.
util::Expected<std::uint64_t, std::string> rid_arg(const Invoke& invoke) {
  const auto fields = util::json::Fields::of(invoke.args);
  if (!fields) {
    return std::unexpected(fmt::format("argumentos inválidos para {}: {}", invoke.cmd, fields.error()));
  }
  auto value = fields->u64("rid");
  if (!value) {
    return std::unexpected(fmt::format("argumento inválido para {}: {}", invoke.cmd, value.error()));
  }
  return *value;
}

// Runs `work` on the blocking pool and answers with its result; the pool's refusal is the
// answer when the work cannot start.
void answer_blocking(Core& core, Reply reply, std::function<util::Expected<Json, std::string>()> work) {
  // Shared because either the pooled task or the refusal below has to answer.
  auto shared = std::make_shared<Reply>(std::move(reply));
  auto started = core.pool.spawn([shared, work = std::move(work)] {
    try {
      // An exception from `work` becomes an error answer, so the page is not left waiting.
      shared->answer(work());
    } catch (const std::exception& error) {
      shared->reject(fmt::format("erro inesperado: {}", error.what()));
    }
  });
  // The task will not run in this case, so this is the only answer the page gets.
  if (!started) {
    shared->reject(fmt::format("não foi possível iniciar a tarefa: {}", started.error()));
  }
}

// Access to the core's table of offers. Each method takes `updates_mutex` for its own short step
// only, so no lock is held while a download or an installation runs. It refers to the core without
// owning it, so the caller must keep the core alive.
class Updates {
 public:
  explicit Updates(Core& core) : core_(core) {}

  // Returns a copy: the caller works on it without the lock, and its shared pointer keeps a
  // downloaded file alive even if the entry gets another one meanwhile.
  util::Expected<UpdateResource, std::string> find(std::uint64_t rid) const {
    std::lock_guard lock(core_.updates_mutex);
    const auto it = core_.updates.find(rid);
    if (it == core_.updates.end()) {
      return std::unexpected(fmt::format("atualização {} desconhecida", rid));
    }
    return it->second;
  }

  // Ids count up from 1 under the lock, so two checks that find the same version still get
  // different ids, say 1 and 2.
  std::uint64_t add(updater::Offer offer) {
    std::lock_guard lock(core_.updates_mutex);
    const std::uint64_t rid = core_.next_rid++;
    core_.updates.emplace(rid, UpdateResource{std::move(offer), nullptr});
    return rid;
  }

  // An unknown id is ignored. A repeated download replaces the earlier file, which lives on while
  // an installation still holds its copy of the entry.
  void set_downloaded(std::uint64_t rid, std::shared_ptr<updater::Downloaded> file) {
    std::lock_guard lock(core_.updates_mutex);
    if (auto it = core_.updates.find(rid); it != core_.updates.end()) {
      it->second.downloaded = std::move(file);
    }
  }

 private:
  Core& core_;
};

// Runs on the blocking pool. Each `TRY` returns the error at once, so a failed step skips the
// rest.
util::Expected<Json, std::string> download(const std::shared_ptr<Core>& core, std::uint64_t rid) {
  const updater::Settings settings = core->updater_settings();
  // Whatever the offer, a launcher that cannot replace itself gains nothing from a download.
  TRY(updater::can_replace_itself(settings));
  Updates updates(*core);
  const UpdateResource resource = TRY(updates.find(rid));
  // Weak, so the callback does not itself keep the core alive; progress reported after the core is
  // gone is dropped.
  std::weak_ptr<Core> weak = core;
  auto progress = [weak](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (auto alive = weak.lock()) {
      Json payload = Json::object();
      payload["chunkLength"] = chunk;
      // The total may be unknown: a chunk of 4096 bytes then gives {"chunkLength": 4096,
      // "contentLength": null}.
      payload["contentLength"] = total ? Json(*total) : Json(nullptr);
      alive->emit("updater:progress", payload);
    }
  };
  auto file = TRY(updater::download(settings, resource.offer, progress));
  // Stored only after a successful download, so a failed retry leaves an earlier file in place.
  updates.set_downloaded(rid, std::shared_ptr<updater::Downloaded>(std::move(file)));
  return Json(nullptr);
}

// Needs a successful `download` for the same id first; an unknown id and an offer without a file
// fail with different texts.
util::Expected<Json, std::string> install(const std::shared_ptr<Core>& core, std::uint64_t rid) {
  const UpdateResource resource = TRY(Updates(*core).find(rid));
  if (!resource.downloaded) {
    return std::unexpected(fmt::format("a atualização {} ainda não foi baixada", rid));
  }
  TRY(updater::install(core->updater_settings(), *resource.downloaded));
  return Json(nullptr);
}

// "check" needs no id and creates one; the other operations take that id back. The work captures
// `self`, which keeps the core alive until the task ends.
void updater_operation(Core& core, std::string_view name, Invoke& invoke) {
  auto self = core.shared_from_this();
  if (name == "check") {
    answer_blocking(core, std::move(invoke.reply), [self]() -> util::Expected<Json, std::string> {
      auto offer = TRY(updater::check(self->updater_settings()));
      // No newer offer is a normal outcome, answered with null and without using up an id.
      if (!offer) {
        return Json(nullptr);
      }
      Json answer = Json::object();
      // Copied out first, because `add` below takes the offer by move.
      const std::string version = offer->version;
      const auto date = offer->date;
      const auto body = offer->body;
      answer["rid"] = Updates(*self).add(std::move(*offer));
      answer["currentVersion"] = self->context.config.identity.version;
      answer["version"] = version;
      answer["date"] = date ? Json(*date) : Json(nullptr);
      answer["body"] = body ? Json(*body) : Json(nullptr);
      return answer;
    });
    return;
  }
  // A bad id is rejected here, before a pool task is used.
  auto rid = rid_arg(invoke);
  if (!rid) {
    invoke.reply.reject(rid.error());
    return;
  }
  if (name == "download") {
    answer_blocking(core, std::move(invoke.reply), [self, rid = *rid] { return download(self, rid); });
  } else if (name == "install") {
    answer_blocking(core, std::move(invoke.reply), [self, rid = *rid] { return install(self, rid); });
  } else {
    // Other names do both steps in one task; when the download fails, `TRY` returns its error and
    // nothing is installed.
    answer_blocking(core, std::move(invoke.reply), [self, rid = *rid]() -> util::Expected<Json, std::string> {
      TRY(download(self, rid));
      return install(self, rid);
    });
  }
}

}  // namespace

// Expects a command of the form "plugin:{area}|{operation}" and gives 7 as the length of
// "plugin:". In "plugin:updater|check" the bar is at 14, so the area is the 7 characters from 7,
// "updater", and the name is "check". Both are views into `invoke.cmd`, which must stay unchanged
// while they are used. A name that no branch takes falls through to the refusal at the end.
void Core::operation(WindowImpl& window, Invoke& invoke) {
  const std::string_view full = invoke.cmd;
  const auto bar = full.find('|');
  const std::string_view area = full.substr(7, bar - 7);
  const std::string_view name = full.substr(bar + 1);
  const Identity& identity = context.config.identity;

  if (area == "app") {
    if (name == "version") return invoke.reply.resolve(identity.version);
    if (name == "name") return invoke.reply.resolve(identity.product_name);
    if (name == "identifier") return invoke.reply.resolve(identity.identifier);
  }
  if (area == "window") {
    Window handle = window.handle();
    if (name == "start_dragging") {
      handle.start_dragging();
      return invoke.reply.resolve(nullptr);
    }
    if (name == "internal_toggle_maximize") {
      handle.toggle_maximize();
      return invoke.reply.resolve(nullptr);
    }
  }
  if (area == "opener" && has(Extension::Opener)) {
    if (name == "open_url") {
      // Choosing the program through "with" is refused; an absent or null "with" means the default
      // handler.
      if (invoke.args.is_object() && invoke.args.contains("with") && !invoke.args["with"].is_null()) {
        return invoke.reply.reject(refused_text("plugin:opener|open_url com outro programa"));
      }
      auto url = text_arg(invoke, "url");
      if (!url) return invoke.reply.reject(url.error());
      auto opened = open_url(*url);
      return opened ? invoke.reply.resolve(nullptr) : invoke.reply.reject(opened.error());
    }
    if (name == "reveal_item_in_dir") {
      auto path = text_arg(invoke, "path");
      if (!path) return invoke.reply.reject(path.error());
      // A `std::function` must be copyable, so the reply is held through a shared pointer instead
      // of being moved into the lambda.
      auto shared = std::make_shared<Reply>(std::move(invoke.reply));
      reveal_item_in_dir(*path, [shared](util::Expected<void, std::string> done) {
        done ? shared->resolve(nullptr) : shared->reject(done.error());
      });
      return;
    }
  }
  if (area == "dialog" && name == "open" && has(Extension::Dialog)) {
    // The options may be nested or be the arguments themselves: {"options": {"multiple": true}}
    // and {"multiple": true} ask for the same.
    const Json options =
        invoke.args.is_object() && invoke.args.contains("options") ? invoke.args["options"] : invoke.args;
    return open_dialog(window, options, std::move(invoke.reply));
  }
  if (area == "process" && name == "restart" && has(Extension::Process)) {
    // What `restart` returns is answered as an error; there is no success answer.
    return invoke.reply.reject(handle().restart());
  }
  if (area == "updater" && has(Extension::Updater)) {
    return updater_operation(*this, name, invoke);
  }
  // Reached for an unknown area or name, and for an extension that was not registered.
  invoke.reply.reject(unavailable_text(full));
}

}  // namespace framework::detail
