#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the launcher reads of its surroundings: environment variables and the user's home folder.
namespace util {

// The value of the environment variable `name` when it is set and not empty; an empty value
// counts as unset. Any thread.
std::optional<std::string> env_value(const char* name);

// Where `home_folder` may look once `HOME` gives nothing.
enum class HomeFallback {
  kNone,          // `HOME` alone
  kUserDatabase,  // the user database's entry of the process's real user
};

// The user's home folder: `HOME` when it is set and not empty; otherwise, with
// HomeFallback::kUserDatabase, the home folder of the user database's entry for the process's
// real user when that entry names one. Nothing when neither gives a folder. The entry is read
// into a buffer of this call's own (getpwuid_r), never into the process's shared one, so any
// thread may call it and a caller elsewhere that holds getpwuid's result keeps it whole.
std::optional<std::filesystem::path> home_folder(HomeFallback fallback);

}  // namespace util
