#pragma once

#include "install/error.h"

#include <string>
#include <string_view>

// Parts of the install effects that tests and fuzz targets reach directly.
namespace install::effects::detail {

// The backup id in the body of an app's answer to POST /backups/run: the string "backupId" of
// a JSON object. Errors: `Step` "backup" with the JSON reader's text, or "resposta sem
// backupId" for a value that is not an object or lacks a string "backupId". Pure.
Result<std::string> read_backup_answer(std::string_view body);

}  // namespace install::effects::detail
