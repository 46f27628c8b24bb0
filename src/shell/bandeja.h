#pragma once

#include "framework/app.h"
#include "util/result.h"

#include <string>
#include <string_view>

namespace shell {

// Builds the tray icon "principal" (tooltip "Pelto Suite", a copy of the default window icon,
// the menu "Abrir o launcher" / "Sair", no menu on a left click) and registers it for the life
// of the process. Fails with the framework's text; nothing of the tray is left then. UI thread.
util::Expected<void, std::string> montar_bandeja(const framework::AppHandle& app);

// The tray menu: "abrir" shows the window, "sair" ends the program with status 0; any other
// id does nothing. UI thread.
void on_menu_item(const framework::AppHandle& app, std::string_view id);

// A left-button release on the icon shows the window; every other icon event does nothing.
void on_tray_icon(const framework::AppHandle& app, const framework::TrayIconEvent& event);

// Shows the window "main", takes it out of the minimised state and gives it the focus; nothing
// when there is no such window. UI thread.
void mostrar_janela(const framework::AppHandle& app);

// The window-event handler: a close request hides the window instead while the tray icon
// "principal" exists; without it the close goes on (and closing the only window ends the
// program). UI thread.
void esconder_ao_fechar(framework::Window& window, framework::WindowEvent& event);

}  // namespace shell
