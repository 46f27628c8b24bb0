// The native file and folder chooser ("plugin:dialog|open").
#include "framework/detail/core.h"
#include "framework/detail/guard.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace framework::detail {

namespace {

struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  Reply reply;
  bool multiple = false;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  guarded("dialog", [&] {
    if (response != GTK_RESPONSE_ACCEPT) {
      pending->reply.resolve(nullptr);
      return;
    }
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    Json chosen = Json::array();
    for (GSList* item = files; item != nullptr; item = item->next) {
      chosen.push_back(static_cast<const char*>(item->data));
    }
    g_slist_free_full(files, g_free);
    if (pending->multiple) {
      pending->reply.resolve(std::move(chosen));
    } else {
      pending->reply.resolve(chosen.empty() ? Json(nullptr) : chosen.front());
    }
  });
  g_object_unref(native);
}

}  // namespace

void open_dialog(WindowImpl& window, const Json& options, Reply reply) {
  // A flag that is present must be true or false.
  bool directory = false;
  bool multiple = false;
  for (auto [key, flag] : {std::pair{"directory", &directory}, std::pair{"multiple", &multiple}}) {
    if (!options.is_object() || !options.contains(key)) {
      continue;
    }
    if (!options[key].is_boolean()) {
      reply.reject(fmt::format("a opção {} deve ser true ou false", key));
      return;
    }
    *flag = options[key].get<bool>();
  }
  std::string title = directory ? "Escolha uma pasta" : "Escolha um arquivo";
  if (options.is_object() && options.contains("title") && options["title"].is_string()) {
    title = options["title"].get<std::string>();
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string()) {
    const std::filesystem::path start = options["defaultPath"].get<std::string>();
    std::error_code ec;
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    } else if (std::filesystem::is_regular_file(start, ec)) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), start.c_str());
    } else if (std::filesystem::is_directory(start.parent_path(), ec)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.parent_path().c_str());
    }
  }
  auto* pending = new Pending{dialog, std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace framework::detail
