// An app's `.env`: `read_env`, `has_key`, `upsert_env` and `remove_keys` over a file of any
// bytes, with pairs and keys taken from the rest of the input. After a successful
// `upsert_env`, `read_env` gives every value written and keeps every other key as it was;
// after `remove_keys`, the removed keys are gone and the others stay.
#include "install/env_file.h"
#include "support/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

namespace env = install::env_file;
namespace fs = std::filesystem;

// Drives the four env-file calls in one fixed sequence on a scratch folder, using successive
// snapshots of the parsed file as the oracle. `before` is taken ahead of the upsert and `kept`
// ahead of the removal, so each step is judged only against the state it started from. The folder
// is reset first because the closing scan treats anything beside `.env` as a failure, including
// leftovers of an earlier input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const fs::path folder = fuzz_support::scratch() / "env";
  fuzz_support::reset_dir(folder);
  const fs::path file = folder / ".env";
  const bool exists = input.ConsumeBool();
  if (exists) {
    fuzz_support::put_file(file, input.ConsumeRandomLengthString(4096));
  }
  std::map<std::string, std::string> pairs;
  const int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string key = input.ConsumeRandomLengthString(32);
    // A repeated key keeps only its last value, so two draws of "A" leave one pair and the
    // read-back expects the second value.
    pairs[std::move(key)] = input.ConsumeRandomLengthString(64);
  }
  std::vector<std::string> doomed;
  const int removals = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < removals; ++i) {
    doomed.push_back(input.ConsumeRandomLengthString(32));
  }

  const auto before = env::read_env(file);
  for (const auto& [key, value] : before) {
    FUZZ_CHECK(env::has_key(file, key), "read_env gives key {:?} that has_key does not see", key);
  }

  if (const auto upserted = env::upsert_env(file, pairs); upserted) {
    const auto after = env::read_env(file);
    for (const auto& [key, value] : pairs) {
      const auto it = after.find(key);
      FUZZ_CHECK(it != after.end() && it->second == value, "upsert of {:?}={:?} reads back as {:?}", key, value,
                 it == after.end() ? std::string("nothing") : it->second);
    }
    for (const auto& [key, value] : before) {
      if (!pairs.contains(key)) {
        FUZZ_CHECK(after.contains(key) && after.at(key) == value, "upsert lost or changed key {:?}", key);
      }
    }
    // With the two loops above, this pins the key set after the upsert to exactly the union of
    // `before` and `pairs`.
    for (const auto& [key, value] : after) {
      FUZZ_CHECK(pairs.contains(key) || before.contains(key), "upsert made up key {:?}", key);
    }
    struct stat info {};
    // The mask keeps the setuid, setgid and sticky bits, so 04600 fails as well as 0644.
    FUZZ_CHECK(::stat(file.c_str(), &info) == 0 && (info.st_mode & 07777) == 0600, "mode {:o} after upsert",
               info.st_mode & 07777);
  } else {
    // Compares parsed pairs, not bytes.
    FUZZ_CHECK(env::read_env(file) == before, "a refused upsert changed the file");
  }

  // Read again because a successful upsert has made `before` stale.
  const auto kept = env::read_env(file);
  if (const auto removed = env::remove_keys(file, doomed); removed) {
    const auto after = env::read_env(file);
    for (const auto& key : doomed) {
      FUZZ_CHECK(!after.contains(key) && !env::has_key(file, key), "key {:?} still there after remove_keys", key);
    }
    for (const auto& [key, value] : kept) {
      // `doomed` may hold duplicates or keys the file never had; neither affects this lookup.
      if (std::ranges::find(doomed, key) == doomed.end()) {
        FUZZ_CHECK(after.contains(key) && after.at(key) == value, "remove_keys lost or changed key {:?}", key);
      }
    }
  }
  std::error_code ec;
  // With `ec`, a folder that cannot be opened yields an empty range instead of throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    FUZZ_CHECK(entry.path() == file, "{} left beside the file", entry.path().string());
  }
  return 0;
}
