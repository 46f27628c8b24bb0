// The process-wide API starts at most once per process, so every test here runs its checks in
// a child process of its own: each one starts from an empty slot, in any order, under any
// filter or shuffle, and none can skip.
#include "services/local_api.h"

#include "support/loopback_client.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "util/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::FailsWith;
using testing_support::IsOk;
using testing_support::mode_of;
using testing_support::TempDir;

// Runs `checks` in a forked child and fails the running test unless the child ended with
// none of its expectations failed. The child's failure messages appear in the output as
// usual. This process stays single-threaded, so the fork is safe.
void in_own_process(const std::function<void()>& checks) {
  // Anything still buffered would be copied into the child by the fork and then printed twice,
  // once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A failed ASSERT inside `checks` only returns from that lambda. HasFailure below still sees
    // it and turns it into exit code 1.
    checks();
    std::fflush(nullptr);
    // Ends the child here, so it neither goes on with the rest of the parent's test nor runs
    // destructors, such as the one of the parent's TempDir, whose folder the parent still needs.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Must come before WEXITSTATUS, which means something only for a child that exited by itself.
  // These ASSERTs leave this helper, not the calling test, whose later checks still run.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see above)";
}

// The count includes the descriptor the iterator itself holds on the folder. It is there in each
// count, so comparing two counts cancels it out.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The kernel lists one entry per live thread under this folder, the main thread included.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Sets the umask for its lifetime; 0 shows that a mode comes from the code, not the umask.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The doubled braces come out as single ones. The token stands before the url, and no line feed
// follows the closing brace.
std::string expected_file(const std::string& token, const std::string& url) {
  return fmt::format("{{\n  \"token\": \"{}\",\n  \"url\": \"{}\"\n}}", token, url);
}

TEST(Start, AFailedStartLeavesNoSlotNoSocketNoThreadAndDropsTheCallback) {
  TempDir dir;
  util::write_file(dir.path() / "file", "x").value();
  fs::create_directories(dir.path() / "root-with-folder/local-api.json");
  struct Case {
    const char* name;
    fs::path data_root;
    std::string error;
  };
  // The first root cannot be created because its parent is a file. In the second the root exists,
  // but a folder occupies the place of the file to be written, so the failure comes at a later
  // step.
  const Case cases[] = {
      {"data root below a regular file", dir.path() / "file/pelto", "Not a directory"},
      {"local-api.json is a folder", dir.path() / "root-with-folder", "Is a directory"},
  };
  // Both cases share one child, so a slot left taken by the first failure would also spoil the
  // second start, with a different error.
  in_own_process([&] {
    for (const auto& c : cases) {
      auto held = std::make_shared<int>(0);
      // Watches the callback's captured state without owning it: once `held` is reset below, only
      // a surviving copy of the callback can keep the int alive.
      const std::weak_ptr<int> watch = held;
      bool called = false;
      const std::size_t descriptors = open_descriptors();
      const std::size_t threads = threads_of_this_process();
      const auto started = local_api::start(c.data_root, dir.path() / "connector",
                                            [held, &called](const std::string&, const std::string&) { called = true; });
      held.reset();
      EXPECT_THAT(started, FailsWith(c.error)) << c.name;
      EXPECT_TRUE(watch.expired()) << c.name << ": the callback was not dropped";
      EXPECT_FALSE(called) << c.name;
      EXPECT_EQ(open_descriptors(), descriptors) << c.name << ": a socket stayed open";
      EXPECT_EQ(threads_of_this_process(), threads) << c.name << ": a thread stayed";
      EXPECT_EQ(local_api::ATUAL.get(), nullptr) << c.name;
      EXPECT_EQ(local_api::ambiente(), std::nullopt) << c.name;
    }
  });
}

TEST(Start, CreatesAMissingDataRootBeforeWritingTheFile) {
  TempDir dir;
  const fs::path root = dir.path() / "home/.local/share/pelto";
  in_own_process([&] {
    const ScopedUmask no_mask(0);
    const auto started = local_api::start(root, dir.path() / "connector", {});
    ASSERT_THAT(started, IsOk());
    EXPECT_TRUE(local_api::ambiente().has_value());
  });
  // Checked in the parent once the child is gone, as the file stays on disk after the process that
  // wrote it.
  EXPECT_TRUE(fs::is_directory(root));
  const std::string text = util::read_file(root / "local-api.json").value();
  // regex_match has to cover the whole text, so a trailing line feed or an extra key fails as
  // well.
  const std::regex shape(R"(\{\n  "token": "[0-9a-f]{64}",\n  "url": "http://127\.0\.0\.1:[0-9]{1,5}"\n\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(mode_of(root / "local-api.json"), 0600u);
}

TEST(Start, ReplacesALinkAtTheFileInsteadOfWritingThroughIt) {
  TempDir dir;
  const fs::path root = dir.path() / "pelto";
  fs::create_directories(root);
  // The mode differs from the 0600 expected of the new file, so a change of mode made through the
  // link would show as well as a write.
  util::write_file(dir.path() / "victim", "precious", 0644).value();
  fs::create_symlink(dir.path() / "victim", root / "local-api.json");
  in_own_process([&] {
    const auto started = local_api::start(root, dir.path() / "connector", {});
    ASSERT_THAT(started, IsOk());
  });
  EXPECT_EQ(util::read_file(dir.path() / "victim").value(), "precious");
  EXPECT_EQ(mode_of(dir.path() / "victim"), 0644u);
  // symlink_status looks at the entry itself. Following the link would report the regular file
  // behind it and pass even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "local-api.json")));
  EXPECT_EQ(mode_of(root / "local-api.json"), 0600u);
}

TEST(Start, RunsTheProcessWideApi) {
  TempDir dir;
  const fs::path root = dir.path() / "pelto";
  const fs::path connector = dir.path() / "bravik";
  fs::create_directories(root);
  // An older, longer file that anyone could read: replaced, and private from its first byte.
  util::write_file(root / "local-api.json", std::string(500, 'x'), 0644).value();
  ASSERT_EQ(mode_of(root / "local-api.json"), 0644u);

  in_own_process([&] {
    // The callback refers to these locals while the API keeps running after the lambda returns, so
    // no request may still be in progress at its end. That is why the clients are joined below.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    {
      const ScopedUmask no_mask(0);
      const auto started =
          local_api::start(root, connector, [&](const std::string& package, const std::string& target) {
            const std::lock_guard lock(mutex);
            calls.push_back(package + " " + target);
            threads.push_back(std::this_thread::get_id());
          });
      ASSERT_THAT(started, IsOk());
    }

    local_api::LocalApi* api = local_api::ATUAL.get();
    ASSERT_NE(api, nullptr);
    const auto environment = local_api::ambiente();
    ASSERT_TRUE(environment.has_value());
    const auto& [url, token] = *environment;
    EXPECT_EQ(url, api->url());
    EXPECT_EQ(token, api->token());
    EXPECT_EQ(api->connector_dir(), connector);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    // The port must start with 1 to 9, so an address ending in ":0", the port asked for rather
    // than the one bound, does not match.
    EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[1-9][0-9]{0,4})"))) << url;

    EXPECT_EQ(util::read_file(root / "local-api.json").value(), expected_file(token, url));
    EXPECT_EQ(mode_of(root / "local-api.json"), 0600u);
    EXPECT_FALSE(fs::exists(root / "local-api.json.tmp"));

    // The accept thread serves the connector through the address in the file.
    const std::vector<std::string> bearer{"authorization: Bearer " + token};
    const std::string body = R"({"package":"a@1.0.0","target":"linux-x64"})";
    const auto first = testing_support::curl_request("POST", url + "/drivers/ensure", bearer, body).value();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"status":"downloading"})");
    {
      const std::lock_guard lock(mutex);
      EXPECT_EQ(calls, std::vector<std::string>{"a@1.0.0 linux-x64"});
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(threads.size(), 1u);
      EXPECT_NE(threads[0], std::this_thread::get_id());
    }
    EXPECT_EQ(testing_support::curl_request("POST", url + "/drivers/ensure", {}, body).value().status, 401);

    // Many connections at once; every one is answered.
    constexpr int kClients = 32;
    std::vector<std::thread> clients;
    // Sized before the threads start and never resized, so each client writes its own element
    // without a lock.
    std::vector<std::string> answers(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        // Each client asks for a package of its own, p0 to p31, because a repeated request for a
        // running job would not call the callback again.
        const auto answer = testing_support::curl_request("POST", url + "/drivers/ensure", bearer,
                                                          fmt::format(R"({{"package":"p{}@1.0.0","target":"x"}})", i));
        // A failed request leaves its error text here, so the comparison below prints the reason.
        answers[i] = answer ? answer->body : answer.error();
      });
    }
    for (auto& client : clients) {
      client.join();
    }
    for (const auto& answer : answers) {
      EXPECT_EQ(answer, R"({"status":"downloading"})");
    }
    {
      const std::lock_guard lock(mutex);
      // One call from the first request plus 32 from the clients makes 33, which also shows that
      // the request answered 401 called nothing.
      EXPECT_EQ(calls.size(), 1u + kClients);
    }

    // Commands end jobs through the slot.
    api->finalizar("a@1.0.0", "linux-x64", false);
    // The same request got "downloading" before, so the changed answer shows that the failure
    // reached the job the server looks up.
    EXPECT_EQ(testing_support::curl_request("POST", url + "/drivers/ensure", bearer, body).value().body,
              R"({"status":"failed"})");

    // A second start changes nothing: no new address, no new file.
    const auto again = local_api::start(dir.path() / "other", connector, {});
    EXPECT_THAT(again, FailsWith("a API local já foi iniciada"));
    // The second start was given a root that did not exist, so creating even the folder before
    // refusing would show here.
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
    EXPECT_EQ(local_api::ATUAL.get(), api);
    EXPECT_EQ(local_api::ambiente(), environment);
    EXPECT_EQ(util::read_file(root / "local-api.json").value(), expected_file(token, url));
  });
}

}  // namespace
