/*
 * Holds small node programs as string constants, arranges them as release files, and offers
 * helpers to inspect what a test left behind. The two list functions only build entries in memory;
 * write_files puts such entries on disk. The test app takes its orders from marker files in its
 * working folder, so a test steers it by writing files there. The remaining helpers snapshot a
 * folder, pick a port and find child processes.
 */
#include "support/node_app.h"

#include "util/fd.h"
#include "util/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// `local` reads its file anew at each call and gives null when that fails, so a test can change
// the health status or the backup reply while the app runs. VERSION is read once at the start, so
// a running app keeps reporting the release it was started from. A `backup-reply` of "503\n{}" is
// cut at its first newline: status 503, body "{}".
constexpr std::string_view kAppMain = R"JS('use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const version = fs.readFileSync(path.join(__dirname, '..', 'VERSION'), 'utf8').trim();
const local = (name) => { try { return fs.readFileSync(name, 'utf8'); } catch (e) { return null; } };
process.on('SIGTERM', () => {
  if (local('ignore-term') !== null) {
    console.log('SIGTERM ignorado');
    return;
  }
  console.log('SIGTERM');
  process.exit(0);
});
const server = http.createServer((req, res) => {
  if (req.url === '/health') {
    const status = Number((local('health-status') || '200').trim());
    res.writeHead(status, {'content-type': 'application/json'});
    res.end(JSON.stringify({status: status === 200 ? 'ok' : 'erro', version}));
    return;
  }
  if (req.method === 'POST' && req.url === '/backups/run') {
    const reply = local('backup-reply');
    if (reply === null) {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({backupId: 'bk-' + version}));
      return;
    }
    const cut = reply.indexOf('\n');
    res.writeHead(Number(reply.slice(0, cut)), {'content-type': 'application/json'});
    res.end(reply.slice(cut + 1));
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(0, '127.0.0.1', () => {
  console.log('ouvindo ' + server.address().port);
  console.error('saída de erro ' + version);
  if (local('fill-disk') !== null) {
    const chunk = Buffer.alloc(1 << 16, 1);
    const fd = fs.openSync('enchimento.bin', 'w');
    try {
      for (;;) fs.writeSync(fd, chunk);
    } catch (e) {
      console.log('disco cheio');
    } finally {
      fs.closeSync(fd);
    }
  }
});
)JS";

// The script lies in dist/database, so VERSION is two folders up. Appending leaves one line for
// each run, which shows how often and in which order versions migrated.
constexpr std::string_view kMigrate = R"JS('use strict';
const fs = require('fs');
const path = require('path');
const version = fs.readFileSync(path.join(__dirname, '..', '..', 'VERSION'), 'utf8').trim();
fs.appendFileSync('migrated.txt', version + '\n');
)JS";

// argv[0] is node and argv[1] the script, so argv[2] is the first real argument.
constexpr std::string_view kRestore = R"JS('use strict';
require('fs').writeFileSync('restored.txt', process.argv[2]);
)JS";

constexpr std::string_view kSeed = R"JS('use strict';
const fs = require('fs');
const path = require('path');
fs.writeFileSync('seeded.txt', fs.readFileSync(path.join(__dirname, '..', 'VERSION'), 'utf8').trim());
)JS";

// VERSION comes from the working folder here, not from the script's own place, so the server has
// to be started inside its release folder. On a shutdown request the exit waits in the callback of
// `end`, so that the answer is written out before the process goes.
constexpr std::string_view kConnectorServer = R"JS('use strict';
const http = require('http');
const fs = require('fs');
const version = fs.readFileSync('VERSION', 'utf8').trim();
process.on('SIGTERM', () => { console.log('SIGTERM'); process.exit(0); });
const server = http.createServer((req, res) => {
  if (req.url === '/health') {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({status: 'ok', version, busy: false}));
    return;
  }
  if (req.method === 'POST' && req.url === '/admin/shutdown' &&
      req.headers['authorization'] === 'Bearer ' + process.env.ADMIN_TOKEN) {
    console.log('shutdown pedido');
    res.writeHead(200);
    res.end('{}', () => process.exit(0));
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(Number(process.env.PORT), '127.0.0.1', () => console.log('ouvindo ' + process.env.PORT));
)JS";

}  // namespace

void install_node_runtime(const fs::path& data_root) {
  const fs::path bin = data_root / "runtime" / "node" / "bin";
  fs::create_directories(bin);
  // create_symlink fails on an existing name, so a link from an earlier call is removed first;
  // removing a missing one is no error.
  fs::remove(bin / "node");
  fs::create_symlink("/usr/bin/node", bin / "node");
}

std::vector<TarEntry> node_app_files(std::string_view version) {
  return {
      TarEntry::file("VERSION", std::string(version) + "\n"),
      TarEntry::file("dist/main.js", std::string(kAppMain)),
      TarEntry::file("dist/database/migrate.js", std::string(kMigrate)),
      TarEntry::file("dist/database/restore.js", std::string(kRestore)),
      TarEntry::file("scripts/seed.js", std::string(kSeed)),
  };
}

// `exec` in run.sh lets node take over the shell's process, so a signal sent to the started pid
// reaches the server itself.
std::vector<TarEntry> connector_files(std::string_view version) {
  return {
      TarEntry::file("VERSION", std::string(version) + "\n"),
      TarEntry::file("pelto-launch.json", R"({"command":"run.sh","args":[]})"),
      TarEntry::file("run.sh", "#!/bin/sh\nexec node server.js\n", 0755),
      TarEntry::file("server.js", std::string(kConnectorServer)),
      TarEntry::file("dist/database/migrate.js", std::string(kMigrate)),
  };
}

void write_files(const fs::path& folder, const std::vector<TarEntry>& files) {
  for (const auto& file : files) {
    const fs::path target = folder / file.name;
    fs::create_directories(target.parent_path());
    if (auto written = util::write_file(target, file.data, file.mode); !written) {
      throw std::runtime_error("cannot write " + target.string() + ": " + written.error().message());
    }
    // A mode given when a file is created is cut by the umask (0755 under 077 becomes 0700), so
    // the wanted bits are set again here.
    fs::permissions(target, static_cast<fs::perms>(file.mode));
  }
}

std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // With `ec` the walk does not throw when it cannot open or advance: a missing folder gives an
  // empty map.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(folder).string();
    // The link itself is examined, not its target, so a dangling link or a link to a folder is
    // still recorded as a link.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[name] = "pasta";
    } else {
      // The bits are printed in decimal: a file of mode 0644 holding "x" becomes "420 x".
      const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
      tree[name] = std::to_string(mode) + " " + util::read_file(it->path()).value_or("<ilegível>");
    }
  }
  return tree;
}

// The port stays 0 in the zeroed address, which makes the kernel choose one; getsockname reads the
// choice back. The socket closes on return, so another process can take the port before the caller
// binds it.
std::uint16_t free_port() {
  const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot pick a free port");
  }
  return ntohs(address.sin_port);
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) {
      // Entries such as `self` or `meminfo` are not process ids.
      continue;
    }
    const auto stat = util::read_file(entry.path() / "stat");
    if (!stat) {
      // A process may end between the listing and this read.
      continue;
    }
    // The name stands in parentheses and may itself contain blanks or ")", so the last ")" is the
    // one that ends it. From "42 (a) b) S 7 1" the rest is "S 7 1", and the number after its first
    // blank, 7, is the parent.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    // After the name: state, then the parent's pid.
    const std::string rest = stat->substr(close + 2);
    const auto blank = rest.find(' ');
    if (blank != std::string::npos && std::stoi(rest.substr(blank + 1)) == self) {
      children.push_back(pid);
    }
  }
  return children;
}

}  // namespace testing_support
