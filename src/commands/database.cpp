/*
 * Wraps the install layer's PostgreSQL work as two commands: each checks the app name, finds the
 * data root, hands both to `provision` or `rotate` and turns a failure into text.
 */
#include "commands/database.h"

#include "commands/common.h"
#include "commands/suite.h"
#include "install/postgres.h"

namespace commands {

namespace {

using common::check_name;
using install::layout::Suite;

}  // namespace

util::Expected<void, std::string> provision_database(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  // Comes before provisioning, which is not started when the folders cannot be made; the rotation
  // has no such step.
  if (auto ensured = suite.ensure(); !ensured) {
    return std::unexpected(common::system_text(ensured.error()));
  }
  if (auto provisioned = install::postgres::provision(suite, platform); !provisioned) {
    return std::unexpected(provisioned.error().display());
  }
  return {};
}

util::Expected<void, std::string> rotate_database_password(std::string_view platform) {
  TRY(check_name(platform));
  const Suite suite = TRY(commands::suite());
  if (auto rotated = install::postgres::rotate(suite, platform); !rotated) {
    return std::unexpected(rotated.error().display());
  }
  return {};
}

}  // namespace commands
