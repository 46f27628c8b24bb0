/*
 * Checks where the data folder of bravik lies and which loopback port its base URL gets. Both
 * answers depend on the process environment, and the port also on `local-api.json` in that folder,
 * so the tests set the variables through scoped guards and put real files into temporary folders.
 * Since the environment belongs to the whole process, these tests must not run at the same time on
 * threads of one process.
 */
#include "bravik.h"

#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(DataDir, PrefersXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  // A null pointer leaves the variable unset and "" sets it to empty; both must lead to the same
  // fallback, for HOME as well.
  const Case cases[] = {
      {"XDG_DATA_HOME set", "/xdg", "/home/ana", fs::path("/xdg/pelto-bravik")},
      {"XDG_DATA_HOME empty falls back to HOME", "", "/home/ana", fs::path("/home/ana/.local/share/pelto-bravik")},
      {"XDG_DATA_HOME unset", nullptr, "/home/ana", fs::path("/home/ana/.local/share/pelto-bravik")},
      {"XDG_DATA_HOME set without HOME", "/xdg", nullptr, fs::path("/xdg/pelto-bravik")},
      {"neither", nullptr, nullptr, std::nullopt},
      {"empty XDG_DATA_HOME and empty HOME", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    EXPECT_EQ(bravik::data_dir(), c.expected) << c.name;
  }
}

TEST(BaseUrl, TakesAUsablePortFromTheConnectorsFile) {
  TempDir xdg;
  const ScopedEnv xdg_env("XDG_DATA_HOME", xdg.path().c_str());
  const fs::path folder = xdg.path() / "pelto-bravik";
  fs::create_directories(folder);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::string expected;
  };
  // A port counts only if it is written as a JSON integer from 1 to 65535. 8123.0 and 8e3 are
  // whole in value but parse as floating point, so they give 5000 like any other unusable content.
  const Case cases[] = {
      {"port 8123", R"({"port": 8123, "other": "x"})", "http://127.0.0.1:8123"},
      {"lowest port", R"({"port":1})", "http://127.0.0.1:1"},
      {"highest port", R"({"port":65535})", "http://127.0.0.1:65535"},
      {"port 0", R"({"port":0})", "http://127.0.0.1:5000"},
      {"port 70000", R"({"port":70000})", "http://127.0.0.1:5000"},
      {"negative", R"({"port":-1})", "http://127.0.0.1:5000"},
      {"fraction", R"({"port":8123.5})", "http://127.0.0.1:5000"},
      {"fraction of zero", R"({"port":8123.0})", "http://127.0.0.1:5000"},
      {"exponent", R"({"port":8e3})", "http://127.0.0.1:5000"},
      {"string", R"({"port":"8123"})", "http://127.0.0.1:5000"},
      {"null", R"({"port":null})", "http://127.0.0.1:5000"},
      {"key missing", R"({"porta":8123})", "http://127.0.0.1:5000"},
      {"not an object", "[8123]", "http://127.0.0.1:5000"},
      {"not JSON", "port=8123", "http://127.0.0.1:5000"},
      {"empty file", "", "http://127.0.0.1:5000"},
      {"no file", std::nullopt, "http://127.0.0.1:5000"},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous row, so that the "no file" row really has none; removing a
    // missing file is no error.
    fs::remove(folder / "local-api.json");
    if (c.file) {
      // A failed write throws here; otherwise the rows that expect port 5000 would pass without
      // their file.
      util::write_file(folder / "local-api.json", *c.file).value();
    }
    EXPECT_EQ(bravik::base_url(), c.expected) << c.name;
  }
}

TEST(BaseUrl, UsesTheDefaultPortWithoutADataFolder) {
  const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:5000");
}

TEST(BaseUrl, ReadsTheFileAgainOnEveryCall) {
  TempDir home;
  // Empty, not unset: the folder then has to come from HOME.
  const ScopedEnv xdg("XDG_DATA_HOME", "");
  const ScopedEnv home_env("HOME", home.path().c_str());
  const fs::path folder = home.path() / ".local/share/pelto-bravik";
  fs::create_directories(folder);
  util::write_file(folder / "local-api.json", R"({"port":6001})").value();
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:6001");
  // A port remembered from the first call would still give 6001 below.
  util::write_file(folder / "local-api.json", R"({"port":6002})").value();
  EXPECT_EQ(bravik::base_url(), "http://127.0.0.1:6002");
}

}  // namespace
