#pragma once

#include "util/result.h"

#include <string>
#include <string_view>

// The commands that give an app its database in the local PostgreSQL cluster and rotate its
// password. Every body runs to its end on its caller's thread (a worker of the command layer,
// never the UI thread) and blocks on the disk and the cluster's programs; none can be
// cancelled.
//
// Bodies that take an app name (`platform`) test it with `install::valid_app_name` before
// anything else ("nome de aplicativo inválido: {}" with the name as received), then find the
// data root ("HOME não está definida"). Errors are one text for the UI.
namespace commands {

// Creates the data-root folders and provisions the app's database. Errors: the folder
// creation's system text; the provisioning's display text. Logs nothing.
util::Expected<void, std::string> provision_database(std::string_view platform);

// Gives the app's database role a new password. Errors: the display text. Logs nothing.
util::Expected<void, std::string> rotate_database_password(std::string_view platform);

}  // namespace commands
