/*
 * Drives the settings record through real files in a temporary folder and checks what load, save
 * and the in-memory edits promise each other. Save turns a record into JSON text with a fixed key
 * order and puts it at suite.settings_file(); load turns that text back into a record, or yields a
 * default record when the text breaks the format. Several tests save a good file, provoke a
 * failing save and then compare the file with what was there before. Because save replaces the
 * whole record, writers that race must hold write_guard from before the load until the save has
 * returned.
 */
#include "install/settings.h"

#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using install::layout::Suite;
using install::settings::Settings;
using testing_support::FailsWith;
using testing_support::IsKind;

// Exact text of a default record: absent optionals as null, the empty list on one line, no newline
// after the closing brace. Being byte-exact, it also lets the failure tests show that an old file
// was left untouched.
constexpr std::string_view kDefaultsFile =
    "{\n"
    "  \"customerCompanyBranchId\": null,\n"
    "  \"machineId\": null,\n"
    "  \"shouldBeRunning\": [],\n"
    "  \"lastDownloadDir\": null,\n"
    "  \"disableBravikAutoUpdate\": false\n"
    "}";

// Nothing here creates the suite root, so the first save has to. dir stands before suite because
// members are initialised in declaration order and suite's path is built from dir.
class SettingsFile : public ::testing::Test {
 protected:
  // The bytes go in as given, so a test can plant broken JSON or invalid UTF-8. Tests that use
  // this before any save create suite.root first.
  void write(std::string_view bytes) const { util::write_file(suite.settings_file(), bytes).value(); }
  std::string read() const { return util::read_file(suite.settings_file()).value(); }

  testing_support::TempDir dir;
  Suite suite{dir.path() / "pelto"};
};

TEST_F(SettingsFile, FirstSaveCreatesTheDataRootAndWritesTheDefaults) {
  ASSERT_TRUE(Settings::save(Settings{}, suite).has_value());
  EXPECT_EQ(read(), kDefaultsFile);
  for (const char* folder : {"apps", "backups", "downloads", "logs"}) {
    EXPECT_TRUE(fs::is_directory(suite.root / folder)) << folder;
  }
  // The temporary file beside settings.json must not outlive a successful save.
  EXPECT_FALSE(fs::exists(suite.root / "settings.json.tmp"));
}

TEST_F(SettingsFile, WritesEveryKeyInItsOrderWithOneListEntryALine) {
  Settings settings;
  settings.customer_company_branch_id = "filial-7";
  settings.machine_id = "3f2a9c1e-7b04-4d1f-a2c8-91e0b5d4f6a7";
  // Not in alphabetical order, so a save that sorted the list would not match the expected text.
  settings.should_be_running = {"pelto-sarn", "pelto-bravik"};
  // The accented letter must appear in the file as itself and not as a JSON escape.
  settings.last_download_dir = "/home/ana/Área de Trabalho";
  settings.disable_bravik_auto_update = true;
  ASSERT_TRUE(Settings::save(settings, suite).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"customerCompanyBranchId\": \"filial-7\",\n"
            "  \"machineId\": \"3f2a9c1e-7b04-4d1f-a2c8-91e0b5d4f6a7\",\n"
            "  \"shouldBeRunning\": [\n"
            "    \"pelto-sarn\",\n"
            "    \"pelto-bravik\"\n"
            "  ],\n"
            "  \"lastDownloadDir\": \"/home/ana/Área de Trabalho\",\n"
            "  \"disableBravikAutoUpdate\": true\n"
            "}");
  EXPECT_EQ(Settings::load(suite), settings);
}

TEST_F(SettingsFile, UnknownKeysAreReadPastAndDroppedByTheNextSave) {
  fs::create_directories(suite.root);
  // The unknown nested value has to be parsed to its end, although nothing of it is kept; the
  // record holds only known keys, which is why the save below cannot write "theme" or "nested"
  // back.
  write(R"({"theme": "dark", "machineId": "m-1", "nested": {"a": [1, 2]}})");
  Settings settings = Settings::load(suite);
  EXPECT_EQ(settings.machine_id, "m-1");
  ASSERT_TRUE(Settings::save(settings, suite).has_value());
  EXPECT_EQ(read(),
            "{\n"
            "  \"customerCompanyBranchId\": null,\n"
            "  \"machineId\": \"m-1\",\n"
            "  \"shouldBeRunning\": [],\n"
            "  \"lastDownloadDir\": null,\n"
            "  \"disableBravikAutoUpdate\": false\n"
            "}");
}

// Damage is judged for the record as a whole: one bad key discards the good ones too. An absent
// key is no damage, and null is accepted for the three optional strings but not for the list or
// the flag.
TEST_F(SettingsFile, ReadsValidFilesAndTakesTheDefaultsForAnyDamage) {
  Settings only_machine;
  only_machine.machine_id = "abc";
  Settings full;
  full.customer_company_branch_id = "b";
  // The repeated name is deliberate: load keeps duplicates as they stand in the file, and
  // uniqueness is left to mark_running.
  full.should_be_running = {"x", "x"};
  full.disable_bravik_auto_update = true;
  struct Case {
    const char* what;
    std::string content;
    Settings expected;
  };
  // Nearly all damaged texts carry a valid machineId "abc", so a load that salvaged single fields
  // would return "abc" and differ from the expected default record. A key given twice counts as
  // damage even when both values are equal.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"only machineId", R"({"machineId": "abc"})", only_machine},
      {"explicit nulls", R"({"customerCompanyBranchId": null, "machineId": null, "lastDownloadDir": null})", {}},
      {"all keys, white space after",
       R"({"customerCompanyBranchId":"b","shouldBeRunning":["x","x"],)"
       R"("disableBravikAutoUpdate":true})"
       "\n\t ",
       full},
      {"shouldBeRunning null", R"({"machineId": "abc", "shouldBeRunning": null})", {}},
      {"shouldBeRunning with a number", R"({"machineId": "abc", "shouldBeRunning": ["a", 1]})", {}},
      {"shouldBeRunning a string", R"({"machineId": "abc", "shouldBeRunning": "a"})", {}},
      {"disableBravikAutoUpdate a string", R"({"machineId": "abc", "disableBravikAutoUpdate": "true"})", {}},
      {"disableBravikAutoUpdate null", R"({"machineId": "abc", "disableBravikAutoUpdate": null})", {}},
      {"branch a number", R"({"machineId": "abc", "customerCompanyBranchId": 7})", {}},
      {"machineId twice", R"({"machineId": "abc", "machineId": "abc"})", {}},
      {"syntax error", R"({"machineId": "abc",})", {}},
      {"text after the object", R"({"machineId": "abc"} {})", {}},
      {"an array", R"([{"machineId": "abc"}])", {}},
      {"empty file", "", {}},
      {"not UTF-8", "{\"machineId\": \"ab\xff\"}", {}},
  };
  fs::create_directories(suite.root);
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(Settings::load(suite), c.expected) << c.what;
  }
}

TEST_F(SettingsFile, MissingOrUnreadableFileReadsAsDefaults) {
  EXPECT_EQ(Settings::load(suite), Settings{});
  // A folder at the file's own path exists but cannot be read as a file, which separates this case
  // from the missing file above.
  fs::create_directories(suite.settings_file());
  EXPECT_EQ(Settings::load(suite), Settings{});
}

TEST_F(SettingsFile, DamagedFileIsReplacedByTheNextSave) {
  fs::create_directories(suite.root);
  // The null list spoils the record, so "old" is already lost at load. The save then writes a null
  // machineId, and the final check confirms that nothing of the damaged text survives.
  write(R"({"machineId": "old", "shouldBeRunning": null})");
  Settings settings = Settings::load(suite);
  settings.mark_running("pelto-sarn");
  ASSERT_TRUE(Settings::save(settings, suite).has_value());
  EXPECT_EQ(Settings::load(suite).should_be_running, std::vector<std::string>{"pelto-sarn"});
  EXPECT_EQ(Settings::load(suite).machine_id, std::nullopt);
}

// The old content is compared byte for byte, because a load that fell back to defaults would look
// the same as an intact default file.
TEST_F(SettingsFile, FailedSaveLeavesTheOldFileAsItWas) {
  ASSERT_TRUE(Settings::save(Settings{}, suite).has_value());
  // A folder where the temporary file goes cannot be removed or written.
  fs::create_directories(suite.root / "settings.json.tmp" / "inside");
  Settings changed;
  changed.machine_id = "new";
  const auto saved = Settings::save(changed, suite);
  EXPECT_THAT(saved, FailsWith(IsKind<install::InstallError::Io>()));
  EXPECT_EQ(read(), kDefaultsFile);
}

TEST_F(SettingsFile, SaveRefusesARecordLargerThanLoadReadsAndKeepsTheOldFile) {
  Settings old;
  old.machine_id = "m-1";
  old.should_be_running = {"pelto-sarn"};
  ASSERT_TRUE(Settings::save(old, suite).has_value());

  // The largest text that load reads is saved and read back whole.
  Settings largest = old;
  largest.customer_company_branch_id = "";
  // Measured with an empty string and not with null, so the two quotes are already counted. Each
  // 'b' then adds exactly one byte, and a branch id of room letters brings the text to max_bytes
  // precisely.
  const std::size_t room = util::kOwnSmallFile.max_bytes - install::settings::serialize(largest).size();
  largest.customer_company_branch_id = std::string(room, 'b');
  ASSERT_TRUE(Settings::save(largest, suite).has_value());
  EXPECT_EQ(Settings::load(suite), largest);

  // Puts the small record back, so the refusal below has an old file that differs clearly from the
  // refused one.
  ASSERT_TRUE(Settings::save(old, suite).has_value());
  Settings too_large = old;
  // One letter more than fits: the text would be max_bytes + 1, which load would not read back.
  too_large.customer_company_branch_id = std::string(room + 1, 'b');
  const auto saved = Settings::save(too_large, suite);
  EXPECT_THAT(saved, FailsWith(IsKind<install::InstallError::Io>()));
  EXPECT_EQ(saved.error().display(),
            "erro de arquivo: " + suite.settings_file().string() + ": arquivo maior que o limite");
  EXPECT_EQ(Settings::load(suite), old);
  EXPECT_FALSE(fs::exists(suite.root / "settings.json.tmp"));

  // Nothing is made for a refused record, not even the data root.
  const Suite fresh{dir.path() / "fresh"};
  EXPECT_FALSE(Settings::save(too_large, fresh).has_value());
  EXPECT_FALSE(fs::exists(fresh.root));
}

TEST_F(SettingsFile, SaveFailsWhenTheDataRootCannotBeMade) {
  // A regular file used as a parent folder makes creating the data root impossible.
  util::write_file(dir.path() / "file", "").value();
  const auto saved = Settings::save(Settings{}, Suite{dir.path() / "file" / "pelto"});
  EXPECT_THAT(saved, FailsWith(IsKind<install::InstallError::Io>()));
}

// Both edits work on the list in memory and need no file. Adding is idempotent, while stopping
// removes every copy: from a, x, b, x, c it takes both x entries and leaves a, b, c.
TEST(SettingsEdits, MarkRunningAndStoppedKeepOrderAndUniqueness) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    List before;
    bool running;
    const char* app;
    List after;
  };
  const Case cases[] = {
      {"appends a new app", {"a"}, true, "b", {"a", "b"}},
      {"leaves a listed app alone", {"a", "b"}, true, "a", {"a", "b"}},
      {"stops every copy, rest in order", {"a", "x", "b", "x", "c"}, false, "x", {"a", "b", "c"}},
      {"stopping an unlisted app changes nothing", {"a", "b"}, false, "z", {"a", "b"}},
      {"stopping the only app empties the list", {"a"}, false, "a", {}},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.should_be_running = c.before;
    if (c.running) {
      settings.mark_running(c.app);
    } else {
      settings.mark_stopped(c.app);
    }
    EXPECT_EQ(settings.should_be_running, c.after) << c.what;
  }
}

// Presence decides, not content: an empty string is still a value, so only an id that is absent
// gets generated.
TEST(MachineId, KeepsAnExistingValueEvenWhenEmpty) {
  for (const char* existing : {"", "my-own-id"}) {
    Settings settings;
    settings.machine_id = existing;
    EXPECT_EQ(settings.ensure_machine_id(), existing);
    EXPECT_EQ(settings.machine_id, existing);
  }
}

TEST(MachineId, IsMadeOnceInTheUuidShapeAndStored) {
  // Version digit 4 is fixed as in a random UUID, and the fourth group starts with a fixed "a",
  // narrower than the 8, 9, a or b that the UUID format allows there.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}");
  Settings settings;
  const std::string id = settings.ensure_machine_id();
  EXPECT_TRUE(std::regex_match(id, shape)) << id;
  EXPECT_EQ(settings.machine_id, id);
  // The second call must find the stored id and return it instead of making another.
  EXPECT_EQ(settings.ensure_machine_id(), id);

  Settings other;
  EXPECT_NE(other.ensure_machine_id(), id);
}

TEST(MachineId, TakesItsCharactersFromTheSeedDigest) {
  // SHA-256("abc") begins ba7816bf 8f01 c fea 4 141 40de5dae2223; the two single characters
  // give way to the fixed "4" and "a".
  EXPECT_EQ(install::settings::machine_id_from_seed("abc"), "ba7816bf-8f01-4fea-a141-40de5dae2223");
}

TEST_F(SettingsFile, GuardedReadModifyWriteLosesNoUpdateUnderRacingThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Declared first in the loop body, so it is released last, after the save. Taken after the
        // load, it would let two threads start from the same list and one would overwrite the
        // other's name.
        const auto guard = install::settings::write_guard();
        Settings settings = Settings::load(suite);
        settings.mark_running("app-" + std::to_string(t) + "-" + std::to_string(round));
        // Each thread also drops the name it added two rounds back, so lost removals show too.
        if (round >= 2) {
          settings.mark_stopped("app-" + std::to_string(t) + "-" + std::to_string(round - 2));
        }
        if (!Settings::save(settings, suite)) {
          ADD_FAILURE() << "save failed";
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Read without the guard, which is fine once every writer has been joined.
  const auto running = Settings::load(suite).should_be_running;
  std::set<std::string> expected;
  // Round 14 adds its own name and drops that of round 12, so each thread leaves rounds 13 and 14:
  // 8 threads give 16 names.
  for (int t = 0; t < kThreads; ++t) {
    expected.insert("app-" + std::to_string(t) + "-" + std::to_string(kRounds - 1));
    expected.insert("app-" + std::to_string(t) + "-" + std::to_string(kRounds - 2));
  }
  EXPECT_EQ(std::set<std::string>(running.begin(), running.end()), expected);
  // The set above hides duplicates; comparing sizes catches a name listed twice.
  EXPECT_EQ(running.size(), expected.size());
}

// Stack unwinding destroys the guard and so frees the lock. The exception is caught inside the
// thread, since one that escaped it would terminate the process.
TEST(WriteGuard, IsTakenAgainAfterItsHolderEndedByAnException) {
  std::thread holder([] {
    try {
      const auto guard = install::settings::write_guard();
      throw std::runtime_error("the holder fails mid-sequence");
    } catch (const std::runtime_error&) {
    }
  });
  holder.join();
  // A separate thread shows that the lock is really free; were it still held, this one would block
  // and the join would not return.
  std::thread next([] {
    const auto guard = install::settings::write_guard();
    EXPECT_TRUE(guard.owns_lock());
  });
  next.join();
}

// Opening a FIFO for reading normally waits for a writer, so load must recognise that this is no
// regular file instead of hanging.
TEST_F(SettingsFile, AFifoInTheFilesPlaceReadsAsTheDefaults) {
  fs::create_directories(suite.root);
  EXPECT_TRUE(testing_support::returns_despite_fifo(suite.settings_file(),
                                                    [&] { EXPECT_EQ(Settings::load(suite), Settings{}); }));
}

TEST_F(SettingsFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(Settings::save(Settings{}, suite).has_value());
  Settings changed;
  changed.last_download_dir = std::string(200, 'd');
  {
    // The 200 letters alone exceed 64 bytes, so writing the new text must fail partway. The inner
    // scope ends the limit before the checks.
    const testing_support::FileSizeLimit disk_full(64);
    EXPECT_FALSE(Settings::save(changed, suite).has_value());
  }
  EXPECT_EQ(read(), kDefaultsFile);
  EXPECT_FALSE(fs::exists(suite.root / "settings.json.tmp"));
}

}  // namespace
