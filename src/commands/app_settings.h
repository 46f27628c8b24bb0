#pragma once

#include "commands/records.h"
#include "util/result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The commands that read and write an app's editable settings (its `.env`) and the customer's
// branch in the launcher's settings. Every body runs to its end on its caller's thread (a
// worker of the command layer, never the UI thread) and blocks on the disk; none can be
// cancelled.
//
// Bodies that take an app name (`platform`) test it with `install::valid_app_name` before
// anything else ("nome de aplicativo inválido: {}" with the name as received), then find the
// data root ("HOME não está definida"). Errors are one text for the UI.
namespace commands {

// The app's editable fields with their values in its `.env` ("" when absent), in the schema's
// order; the empty list, without the data root, for an app without editable fields.
util::Expected<std::vector<AppSetting>, std::string> app_settings(std::string_view platform);

// Checks every key is an editable field of the app ("{} não é configurável em {}", nothing
// written), then writes the keys whose trimmed value is not empty (one update, in key order)
// and removes those whose trimmed value is empty; logs "save_app_settings {} — configuração
// gravada". Errors: the `.env` writer's display text.
util::Expected<void, std::string> save_app_settings(std::string_view platform,
                                                    const std::vector<std::pair<std::string, std::string>>& values);

// Stores `branch_id` as received as `customerCompanyBranchId`. Errors: the save's display text.
util::Expected<void, std::string> set_branch(const std::string& branch_id);

}  // namespace commands
