#pragma once

#include "install/error.h"
#include "install/layout.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install::settings {

// The launcher's own state, `settings.json` in the data root. Nothing is held in memory
// between calls: every user loads the file afresh, edits the record and saves it.
struct Settings {
  std::optional<std::string> customer_company_branch_id;  // `customerCompanyBranchId`
  std::optional<std::string> machine_id;                  // `machineId`
  std::vector<std::string> should_be_running;             // `shouldBeRunning`
  std::optional<std::string> last_download_dir;           // `lastDownloadDir`
  bool disable_bravik_auto_update = false;                // `disableBravikAutoUpdate`

  // The settings of `settings.json` in the data root. Never fails: a missing, unreadable,
  // irregular (a link, FIFO or device in its place), non-UTF-8 or invalid file (a wrong type
  // anywhere, a key given twice, trailing text) gives the defaults for the whole record.
  // Unknown keys are ignored. Blocks on file I/O; any thread. A caller that means to save
  // afterwards holds `write_guard` first.
  static Settings load(const layout::Suite& suite);

  // Creates the data-root folders, writes the record pretty-printed to `settings.json.tmp`
  // and renames it over `settings.json`, so a reader without the lock sees the old or the
  // new file, never a partial one. Errors are `Io`; after a failed write or rename the old
  // file is unchanged and no temporary file stays. A record whose text is larger than `load`
  // reads (1 MiB) is refused before anything is made or written. Blocks on file I/O; any
  // thread.
  static Result<void> save(const Settings& settings, const layout::Suite& suite);

  // The edits below change the record in memory only.

  // Appends `app` to `should_be_running` unless an entry already equals it.
  void mark_running(std::string_view app);

  // Removes every entry equal to `app`, keeping the order of the others.
  void mark_stopped(std::string_view app);

  // `machine_id`; when absent, makes a new identifier (a UUID-shaped text whose third group
  // begins with "4" and fourth with "a"), stores it in the record and returns it. An
  // existing value, even the empty text, is returned unchanged. Does not save.
  std::string ensure_machine_id();

  bool operator==(const Settings&) const = default;
};

// The record as it is written to `settings.json`: two-space indentation, keys in their
// fixed order, null for an absent text, no line feed at the end.
std::string serialize(const Settings& settings);

// The machine identifier made from `seed`: the first 16 bytes of the seed's SHA-256 digest
// as 32 lowercase hex characters h, grouped as h[0..8) "-" h[8..12) "-4" h[13..16) "-a"
// h[17..20) "-" h[20..32). `ensure_machine_id` feeds it the wall-clock time, the process id
// and the monotonic clock.
std::string machine_id_from_seed(std::string_view seed);

// Takes the one process-wide settings lock and returns its guard; dropping the guard
// releases it. The lock guards no data of its own: it serialises the load-edit-save
// sequences on `settings.json` so that concurrent ones never lose each other's changes.
// Callers that only read load without it. Blocks until the lock is free; any thread; not
// reentrant (a thread that holds the guard must not ask for it again).
//
// A thread that ends abnormally never leaves the lock taken for good: an exception that
// unwinds through the holder drops the guard on the way out, and a mutex has no poisoned
// state, so later callers take it and carry on. (A thread cannot vanish without unwinding
// short of the whole process ending.)
[[nodiscard]] std::unique_lock<std::mutex> write_guard();

}  // namespace install::settings
