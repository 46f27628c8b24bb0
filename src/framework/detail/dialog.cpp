// The native file and folder chooser ("plugin:dialog|open").
#include "framework/detail/core.h"
#include "framework/detail/guard.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace framework::detail {

namespace {

// Carries the request from `open_dialog`, which allocates it, to `on_response`, which frees it.
struct Pending {
  GtkFileChooserNative* dialog = nullptr;
  Reply reply;
  bool multiple = false;
};

// Frees a list of file names from GTK, the names with the list.
struct FreeFilenames {
  // Freeing only the list would leak the names, since GTK gives the caller both.
  void operator()(GSList* names) const { g_slist_free_full(names, g_free); }
};

// The paths the user chose, as a JSON array.
Json chosen_paths(GtkFileChooser* chooser) {
  std::unique_ptr<GSList, FreeFilenames> files(gtk_file_chooser_get_filenames(chooser));
  Json chosen = Json::array();
  for (GSList* item = files.get(); item != nullptr; item = item->next) {
    // The name is copied into the JSON string, so the result outlives the list.
    chosen.push_back(static_cast<const char*>(item->data));
  }
  return chosen;
}

// Takes `pending` over before anything else, so it is freed on each path, even when the guarded
// body throws.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // The reference `open_dialog` left to this response.
  g_autoptr(GtkNativeDialog) dialog = native;
  guarded("dialog", [&] {
    // Cancelling or closing the dialog is not an error: the page gets null.
    if (response != GTK_RESPONSE_ACCEPT) {
      pending->reply.resolve(nullptr);
      return;
    }
    Json chosen = chosen_paths(GTK_FILE_CHOOSER(native));
    // With `multiple`, one chosen file still comes as an array, ["/a"]; without it the page gets
    // the bare string "/a".
    if (pending->multiple) {
      pending->reply.resolve(std::move(chosen));
    } else {
      // `front` on an empty array is undefined, hence the check.
      pending->reply.resolve(chosen.empty() ? Json(nullptr) : chosen.front());
    }
  });
}

}  // namespace

// Returns as soon as the dialog is shown; the answer comes later from `on_response`, except for a
// bad flag, which is rejected here.
void open_dialog(WindowImpl& window, const Json& options, Reply reply) {
  // A flag that is present must be true or false.
  bool directory = false;
  bool multiple = false;
  // An absent flag stays false, while {"multiple": 1} is rejected before any dialog exists.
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
  // Unlike the flags, a title of another type is ignored and the default stays.
  if (options.is_object() && options.contains("title") && options["title"].is_string()) {
    title = options["title"].get<std::string>();
  }
  g_autoptr(GtkFileChooserNative) dialog = gtk_file_chooser_native_new(
      title.c_str(), window.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
  // A folder is opened and an existing file is preselected. For a missing "/home/a/new.txt" the
  // chooser starts in "/home/a" if that exists; otherwise GTK picks the place. The `ec` overloads
  // report failures as false instead of throwing.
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
  // Allocated after the last early return, so no rejection can leak it; `reply` is moved from here
  // on.
  auto* pending = new Pending{dialog, std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // The reference goes to `on_response`, which releases it.
  static_cast<void>(g_steal_pointer(&dialog));
}

}  // namespace framework::detail
