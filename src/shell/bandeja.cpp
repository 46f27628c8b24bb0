/*
 * Ties the tray icon to the visibility of the launcher window. montar_bandeja registers both
 * handlers, and the window comes back through mostrar_janela whichever of them fires.
 * esconder_ao_fechar goes the other way, and only while the tray icon exists to undo it.
 */
#include "shell/bandeja.h"

namespace shell {

namespace {

constexpr std::string_view kTray = "principal";
// Must equal the window label set in configuration(); with a different label mostrar_janela finds
// no window and returns silently.
constexpr std::string_view kWindow = "main";

}  // namespace

util::Expected<void, std::string> montar_bandeja(const framework::AppHandle& app) {
  framework::Menu menu;
  // The first string of each item is the id on_menu_item compares, so both places change together.
  menu.items.push_back(framework::MenuItem{"abrir", "Abrir o launcher", true});
  menu.items.push_back(framework::MenuItem{"sair", "Sair", true});
  framework::TrayIconBuilder builder{std::string(kTray)};
  builder.tooltip("Pelto Suite").menu(std::move(menu));
  if (auto icon = app.default_window_icon()) {
    builder.icon(*icon);
  }
  builder.show_menu_on_left_click(false).on_menu_event(on_menu_item).on_tray_icon_event(on_tray_icon);
  return builder.build(app);
}

void on_menu_item(const framework::AppHandle& app, std::string_view id) {
  if (id == "abrir") {
    mostrar_janela(app);
  } else if (id == "sair") {
    app.exit(0);
  }
}

void on_tray_icon(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  // A press arrives as Down and is ignored, so one click shows the window once.
  if (event.kind == framework::TrayIconEvent::Kind::Click && event.button == framework::TrayIconEvent::Button::Left &&
      event.state == framework::TrayIconEvent::ButtonState::Up) {
    mostrar_janela(app);
  }
}

void mostrar_janela(const framework::AppHandle& app) {
  auto window = app.get_window(kWindow);
  if (!window) {
    return;
  }
  window->show();
  window->unminimize();
  window->set_focus();
}

void esconder_ao_fechar(framework::Window& window, framework::WindowEvent& event) {
  if (event.kind() != framework::WindowEvent::Kind::CloseRequested) {
    return;
  }
  if (!window.app_handle().has_tray(kTray)) {
    return;
  }
  event.prevent_close();
  window.hide();
}

}  // namespace shell
