#pragma once

// What table.h's functions are built from, for the tests to reach directly. Only its
// own source and the tests include this header.

#include "commands/table.h"

namespace commands::detail {

// The answer of `command` whose body died with the exception being handled, worded by its row
// (the description alone for a name the table lacks): call it only inside a catch handler.
// `key` is the cancel key of the three cancellable commands.
std::string dead_task_text(std::string_view command, std::string_view key);

}  // namespace commands::detail
