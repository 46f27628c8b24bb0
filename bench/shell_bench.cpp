// The shell against a bare WebKitGTK window, side by side, under Xvfb:
//   (a) process start to the first command answered by the page, and idle VmRSS (the program
//       and WebKit's own processes) with the page loaded;
//   (b) round trip of an instant command, p50 and p99 over 10,000 calls, against a bare script
//       message handler that echoes;
//   (c) 5,000 "download-progress" events emitted from a worker thread: how long until the page
//       has all of them, and the longest stall of a 10 ms page timer and of the UI thread's
//       main loop meanwhile.
// Run: tests/support/run-in-xvfb.sh build/bench/shell_bench [runs]
// Both sides serve the same page from the same embedded asset table over a custom scheme.
#include "framework/app.h"
#include "services/watchdog.h"
#include "shell/context.h"
#include "shell/despachar_comando.h"
#include "util/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {
const framework::AssetTable& page_assets();
}

namespace {

using Json = util::json::Json;
using Clock = std::chrono::steady_clock;

// The steady clock is the system-wide monotonic clock on Linux, so an instant taken in a child can
// be compared with one taken in the parent. The start-up figure rests on this: it subtracts the
// parent's `started_ns` from the instant in the child's "ready" line.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// In a child, standard output is a pipe and so fully buffered. Without the flush the line would
// stay in the buffer while the parent waits for it in `read_line`.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The longest gap between two ticks of a 10 ms main-loop timer, reset on demand.
struct LoopWatch {
  // 0 means that no tick has come yet, so the first tick only sets the starting point and records
  // no gap.
  long long last = 0;
  long long max_gap = 0;
  // The timer keeps a bare pointer to this object and is never removed, so the object must outlive
  // the main loop. Ticks run on that loop: if something blocks it for 80 ms, the next tick comes
  // late and the gap reads about 80 ms instead of 10.
  void start() {
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<LoopWatch*>(data);
          const long long now = now_ns();
          if (watch->last != 0) {
            watch->max_gap = std::max(watch->max_gap, now - watch->last);
          }
          watch->last = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
};

// The instants at which echo calls arrived: each call leaves the page right after the previous
// answer reached it, so the gaps are whole round trips (page -> program -> page -> program),
// measured with a clock finer than the page's.
struct Arrivals {
  // In order of arrival and never cleared; a child runs one scenario and exits, so calls of two
  // scenarios cannot mix.
  std::vector<long long> at;
  void note() { at.push_back(now_ns()); }
  // p50 and p99 of the gaps, in ms, after the warm-up calls.
  Json summary(std::size_t warm_up) const {
    std::vector<double> gaps;
    // Gap i lies between calls i - 1 and i, so the first one kept is between calls 200 and 201
    // when the warm-up is 200. With 300 arrivals that leaves 99 gaps; with 201 or fewer the loop
    // does not run.
    for (std::size_t i = warm_up + 1; i < at.size(); ++i) {
      gaps.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e6);
    }
    std::sort(gaps.begin(), gaps.end());
    if (gaps.empty()) return Json::object();
    // Both are picked by position in the sorted gaps, without interpolation: of 99 gaps, p50 is
    // the one at index 49 and p99 the one at 9801 / 100 = 98, the largest.
    return Json{{"calls", gaps.size()},
                {"p50", gaps[gaps.size() / 2]},
                {"p99", gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)]}};
  }
};
// Global because the bare window's C callback is given no user data to reach it through. Each
// child is a process of its own and has its own copy.
Arrivals arrivals;

// Ends the loop when the parent closes our standard input.
void quit_on_stdin_close(std::function<void()> quit) {
  // GLib carries only a plain pointer to the callback, so the function goes on the heap, where it
  // outlives this call and stays for the rest of the process.
  auto* owned = new std::function<void()>(std::move(quit));
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buffer[64];
        // Being woken does not say why: bytes may have come or the pipe may have closed. Only a
        // read of 0 (or an error) means the end; bytes that do arrive are thrown away.
        if (::read(fd, buffer, sizeof buffer) <= 0) {
          (*static_cast<std::function<void()>*>(data))();
          // A closed pipe stays ready for ever, so a source left in place would fire again on each
          // turn of the loop.
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      owned);
}

// ---- the framework, configured as the launcher is

int framework_child(const std::string& scenario) {
  // Declared before the application so that it is destroyed after it: the timer and the commands
  // below hold references to it while the loop runs.
  LoopWatch watch;
  framework::Builder builder;
  shell::add_extensions(builder);
  builder.manage(watchdog::Maintenance());
  // The commands the page may call. The flag is true for those that answer at once and false for
  // `burst`, the one that does long work and is meant to run off the UI thread.
  auto find = [&watch](const framework::AppHandle& app, std::string_view name) -> std::optional<shell::Comando> {
    using Result = util::Expected<Json, std::string>;
    if (name == "ping") return shell::Comando{true, [](const Json&) -> Result { return Json(nullptr); }};
    if (name == "echo") {
      // Notes the instant before answering and gives the arguments back unchanged, the same work
      // as the "echo" branch of `bare_message`, so that the two sides compare.
      return shell::Comando{true, [](const Json& args) -> Result {
                              arrivals.note();
                              return args;
                            }};
    }
    if (name == "ready") {
      return shell::Comando{true, [](const Json&) -> Result {
                              say(fmt::format("ready {}", now_ns()));
                              return Json(nullptr);
                            }};
    }
    if (name == "result") {
      // The page passes its own measurements as the arguments, and this adds what only the program
      // can see. In scenarios other than "events" the timer never starts and the gap stays 0; with
      // no echo calls `native` is an empty object.
      return shell::Comando{true, [&watch](const Json& args) -> Result {
                              Json out = args;
                              out["mainLoopMaxGapMs"] = static_cast<double>(watch.max_gap) / 1e6;
                              out["native"] = arrivals.summary(200);
                              // `dump()` without an indent yields a single line, which `read_line`
                              // in the parent depends on.
                              say("result " + out.dump());
                              return Json(nullptr);
                            }};
    }
    if (name == "burst") {
      return shell::Comando{
          false, [app, &watch](const Json& args) -> Result {
            // Forgets the stalls of start-up and page loading, so that the maximum covers the
            // burst and what follows until `result` reads it. The last tick is kept, so the gap
            // under way at this moment counts whole.
            watch.max_gap = 0;
            const int count = args["count"].get<int>();
            for (int i = 0; i < count; ++i) {
              // `downloaded` runs from 0 to count - 1 and so gives each event its place in the
              // sequence.
              app.emit("download-progress", Json{{"platform", "pelto-sarn"}, {"downloaded", i}, {"total", count}});
            }
            return Json(nullptr);
          }};
    }
    return std::nullopt;
  };
  builder.invoke_handler([find](const framework::AppHandle& app, framework::Invoke& invoke) {
    return shell::despachar_comando(app, invoke, find);
  });
  framework::Config config = shell::configuration();
  // The pid gives each child an identifier that differs from the launcher's and from those of
  // children running at the same time.
  config.identity.identifier = fmt::format("com.usepelto.bench.p{}", ::getpid());
  // The query string tells the page what to run; `bare_child` passes it the same way.
  config.window.start_page = "index.html?scenario=" + scenario;
  auto app = builder.build(framework::Context{config, &bench::page_assets()});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  const framework::AppHandle handle = app->handle();
  quit_on_stdin_close([handle] { handle.exit(0); });
  // Only here is the gap reported, and a timer waking the loop every 10 ms would disturb the other
  // scenarios.
  if (scenario == "events") {
    watch.start();
  }
  return app->run();
}

// ---- a bare WebKitGTK window: custom scheme, one script message handler with reply

void bare_serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // WebKit's path leaves out the query, so `index.html?scenario=...` finds the same asset for
  // every scenario.
  const auto* entry = bench::page_assets().resolve(path != nullptr ? path : "/");
  auto bytes = framework::decompress(*entry);
  // `g_bytes_new` copies, which lets `bytes` go when this function returns even if WebKit reads
  // the stream later. The stream and the response hold their own references, so the three released
  // at the end are just ours.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(framework::content_type(entry->path)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Answers a message of the form `{cmd, args}`. Every path replies exactly once, with null for
// anything but "echo", because the page's promise stays pending until a reply comes. Returning
// TRUE tells WebKit that the message is handled.
gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* cmd_value = jsc_value_object_get_property(value, "cmd");
  JSCValue* args = jsc_value_object_get_property(value, "args");
  char* cmd = jsc_value_to_string(cmd_value);
  if (std::strcmp(cmd, "echo") == 0) {
    arrivals.note();
    webkit_script_message_reply_return_value(reply, args);
  } else {
    if (std::strcmp(cmd, "ready") == 0) {
      say(fmt::format("ready {}", now_ns()));
    } else if (std::strcmp(cmd, "result") == 0) {
      // An indent of 0 keeps the JSON on one line. The string belongs to the caller and is freed
      // below, once it has been parsed into `out`.
      char* json = jsc_value_to_json(args, 0);
      Json out = Json::parse(json);
      out["native"] = arrivals.summary(200);
      say("result " + out.dump());
      g_free(json);
    }
    JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, null);
    g_object_unref(null);
  }
  g_free(cmd);
  g_object_unref(cmd_value);
  g_object_unref(args);
  return TRUE;
}

int bare_child(const std::string& scenario) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  gtk_window_set_title(GTK_WINDOW(window), "Pelto Suite");
  WebKitWebContext* context = webkit_web_context_new();
  // The scheme and the message handler must be in place before `webkit_web_view_load_uri`, since
  // the page is fetched through the one and calls the other.
  webkit_web_context_register_uri_scheme(context, "pelto", bare_serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "pelto");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              "pelto");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The part after `::` must equal the name registered on the next line. Connecting first leaves
  // no moment in which a message could arrive unheard.
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(bare_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  // The context and the content manager can be set only while the view is being constructed, hence
  // `g_object_new` with properties.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, ("pelto://localhost/index.html?scenario=" + scenario).c_str());
  quit_on_stdin_close([] { gtk_main_quit(); });
  gtk_main();
  return 0;
}

// ---- the parent: runs the children and measures

struct ChildRun {
  pid_t pid = -1;
  // The write end of the child's standard input. Nothing is written to it; closing it is the
  // request to quit.
  int stdin_fd = -1;
  FILE* out = nullptr;
  // Taken just before the spawn, so loading the program counts as part of its start.
  long long started_ns = 0;
};

ChildRun spawn_child(const std::string& variant, const std::string& scenario) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
  // of its own standard input, it would never see that input close and would not quit. The copies
  // made by `dup2` do not carry the flag and survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  util::SpawnSetup setup;
  setup.dup2(in[0], STDIN_FILENO);
  setup.dup2(out[1], STDOUT_FILENO);
  // The link names the running binary whatever `argv[0]` or the current directory is. The four
  // arguments are the form that `main` recognises as a child.
  std::vector<std::string> argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--child", variant,
                                   scenario};
  auto args = util::c_strings(argv);
  ChildRun run;
  run.started_ns = now_ns();
  if (setup.spawn(&run.pid, argv[0].c_str(), args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  ::close(in[0]);
  ::close(out[1]);
  run.stdin_fd = in[1];
  run.out = ::fdopen(out[0], "r");
  return run;
}

// The next line of the child that starts with `prefix`, without it.
std::optional<std::string> read_line(ChildRun& run, const std::string& prefix) {
  char* line = nullptr;
  size_t size = 0;
  // Blocks until a line comes. Lines with another prefix are dropped, so stray output of a library
  // does no harm: for the prefix "ready ", the line "ready 123" gives "123". The loop ends without
  // a result when the child's output closes. `getline` reuses one buffer, freed on both ways out.
  while (::getline(&line, &size, run.out) > 0) {
    std::string text(line);
    if (text.starts_with(prefix)) {
      std::free(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return text.substr(prefix.size());
    }
  }
  std::free(line);
  return std::nullopt;
}

// Asks the child to quit by closing its standard input, gives it 200 waits of 50 ms (10 s), then
// kills it. Either way the child is reaped and its output closed, so `run` must not be used
// afterwards.
void finish(ChildRun& run) {
  ::close(run.stdin_fd);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
      std::fclose(run.out);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(run.pid, SIGKILL);
  ::waitpid(run.pid, &status, 0);
  std::fclose(run.out);
}

// VmRSS in kB of `root` and every process below it (WebKit's web and network processes).
long tree_rss_kb(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the directories named by a number are processes.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may itself hold spaces and parentheses, so the fields are read after
    // the last one: in "42 (a) b) S 7" the rest is "S 7", which makes 7 the parent. A process that
    // ended since the listing yields no text and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  long total = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // `stol` skips the blanks after the label and stops before "kB". Pages shared between
      // processes count once in each, so the sum exceeds the memory really taken, on both sides
      // alike.
      if (line.starts_with("VmRSS:")) total += std::stol(line.substr(6));
    }
    for (const pid_t child : children[pid]) todo.push_back(child);
  }
  return total;
}

// Needs at least one value. For an even count it takes the upper of the two middle ones: index 2
// of 4.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs one child at a time, so that none competes with another, and alternates the two sides, so
// that a slow spell of the machine falls on both. All figures are gathered before the first is
// printed.
int parent(int runs) {
  std::map<std::string, std::vector<double>> start_ms;
  std::map<std::string, std::vector<double>> rss_mb;
  for (int i = 0; i < runs; ++i) {
    for (const std::string variant : {"framework", "bare"}) {
      ChildRun run = spawn_child(variant, "startup");
      const auto ready = read_line(run, "ready ");
      if (!ready) {
        std::fprintf(stderr, "%s: no ready line\n", variant.c_str());
        return 1;
      }
      start_ms[variant].push_back(static_cast<double>(std::stoll(*ready) - run.started_ns) / 1e6);
      // Gives the page and WebKit's processes time to settle before the idle memory is read.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      rss_mb[variant].push_back(static_cast<double>(tree_rss_kb(run.pid)) / 1024.0);
      finish(run);
    }
  }
  // Round trips: every run of each side, taking turns; the medians of their p50 and p99.
  std::map<std::string, std::vector<double>> p50;
  std::map<std::string, std::vector<double>> p99;
  for (int i = 0; i < runs; ++i) {
    for (const std::string variant : {"framework", "bare"}) {
      ChildRun run = spawn_child(variant, "roundtrip");
      const Json result = Json::parse(read_line(run, "result ").value_or("{}"));
      finish(run);
      p50[variant].push_back(result["native"].value("p50", 0.0));
      p99[variant].push_back(result["native"].value("p99", 0.0));
    }
  }
  std::vector<Json> bursts;
  for (int i = 0; i < runs; ++i) {
    ChildRun run = spawn_child("framework", "events");
    // A child that ended without a result counts as an empty object, which the lookups below read
    // as 0 and as not in order.
    bursts.push_back(Json::parse(read_line(run, "result ").value_or("{}")));
    finish(run);
  }
  const auto burst_median = [&bursts](const char* key) {
    std::vector<double> values;
    for (const auto& b : bursts) values.push_back(b.value(key, 0.0));
    return median(values);
  };
  const auto burst_worst = [&bursts](const char* key) {
    double worst = 0;
    for (const auto& b : bursts) worst = std::max(worst, b.value(key, 0.0));
    return worst;
  };
  bool all_in_order = true;
  int received = 0;
  for (const auto& b : bursts) {
    all_in_order = all_in_order && b.value("inOrder", false);
    received = std::min(received == 0 ? 1 << 30 : received, b.value("received", 0));
  }

  // A zero divisor gives 0 instead of infinity; 300 ms against 250 ms gives 1.20.
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("runs: %d (medians)\n", runs);
  std::printf("(a) start to first command answered: framework %.0f ms, bare %.0f ms, ratio %.2f (target <= 1.2)\n",
              median(start_ms["framework"]), median(start_ms["bare"]),
              ratio(median(start_ms["framework"]), median(start_ms["bare"])));
  std::printf(
      "(a) idle VmRSS with the page, program + WebKit processes: framework %.1f MiB, bare %.1f MiB, ratio %.2f "
      "(target <= 1.2)\n",
      median(rss_mb["framework"]), median(rss_mb["bare"]), ratio(median(rss_mb["framework"]), median(rss_mb["bare"])));
  const double f50 = median(p50["framework"]);
  const double f99 = median(p99["framework"]);
  const double b50 = median(p50["bare"]);
  const double b99 = median(p99["bare"]);
  std::printf(
      "(b) instant command round trip over 10,000 calls, median of %d runs each: framework p50 %.3f ms p99 %.3f ms; "
      "bare p50 %.3f ms p99 %.3f ms; ratios %.2f / %.2f (target <= 1.5)\n",
      runs, f50, f99, b50, b99, ratio(f50, b50), ratio(f99, b99));
  std::printf(
      "(c) 5,000 download-progress events from a worker, %d bursts: fewest received %d, all in order %s; all "
      "delivered in %.0f ms (median; worst %.0f); longest 10 ms page-timer gap %.1f ms (median; worst %.1f); "
      "longest UI main-loop gap %.1f ms (median; worst %.1f)\n",
      runs, received, all_in_order ? "yes" : "no", burst_median("elapsed"), burst_worst("elapsed"),
      burst_median("maxTimerGap"), burst_worst("maxTimerGap"), burst_median("mainLoopMaxGapMs"),
      burst_worst("mainLoopMaxGapMs"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has gone then fails with an error instead of ending the
  // process. It comes before the branch so that it holds for parent and child.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
    return std::strcmp(argv[2], "bare") == 0 ? bare_child(argv[3]) : framework_child(argv[3]);
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "shell_bench needs a display: tests/support/run-in-xvfb.sh %s\n", argv[0]);
    return 2;
  }
  return parent(argc > 1 ? std::atoi(argv[1]) : 5);
}
