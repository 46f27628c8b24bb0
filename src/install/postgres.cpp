/*
 * Sets up and runs the store app's local PostgreSQL server through its command-line programs.
 * `provision` goes from folders and the superuser password to initdb, the configuration, a running
 * server, the role and database, and last the app's `DATABASE_URL`; each step needs the ones
 * before it, and a repeated run reuses the cluster, port and superuser password but sets a new
 * role password. `rotate` repeats just the password part. The state lives in files under the data
 * root, and one mutex keeps threads from changing it together.
 */
#include "install/postgres.h"

#include "install/env_file.h"
#include "install/port.h"
#include "install/secret.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/temp_file.h"
#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <mutex>

namespace install::postgres {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kInitdbTimeoutMs = 600'000;
// Longer than the 60 seconds `pg_ctl start` is told to wait, so pg_ctl can report its own failure
// before this limit ends it.
constexpr std::uint64_t kToolTimeoutMs = 120'000;
constexpr std::size_t kPasswordBytes = 32;
constexpr std::size_t kMaxPasswordLength = 128;
// A default PostgreSQL build cuts longer identifiers to this many bytes, so two different names
// could become one.
constexpr std::size_t kMaxSqlName = 63;

// Serialises every operation that changes the server's state or the role's password.
std::mutex& state_lock() {
  // Excludes threads of this process, not other processes. It is not recursive: a function that
  // holds it must call `ensure_running_locked`, since `ensure_running` would lock again and
  // deadlock.
  static std::mutex lock;
  return lock;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The local database holds the store app's data: any other app asking for it would get the
// store's credentials and leave the store's `DATABASE_URL` with a stale password.
Result<void> check_store_app(std::string_view app, std::string_view step) {
  // The name rule comes first, so the ownership message below quotes only a well-formed name.
  if (auto valid = check_app_name(app); !valid) {
    return valid;
  }
  if (app != kStoreApp) {
    return fail(InstallError::step(
        std::string(step), fmt::format("o banco de dados local pertence ao aplicativo {}, não a {}", kStoreApp, app)));
  }
  return {};
}

// A name that PostgreSQL reads as itself without quotes and that cannot end a literal or a
// statement: lower-case letters, digits and "_", not starting with a digit.
bool plain_sql_name(std::string_view name) {
  // "store_1" passes; "1store", "Store" and an empty name do not.
  return !name.empty() && name.size() <= kMaxSqlName && !(name.front() >= '0' && name.front() <= '9') &&
         std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Result<void> check_sql_names(std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (!plain_sql_name(name)) {
      return fail(InstallError::step("provision_database", fmt::format("nome SQL recusado: {}", name)));
    }
  }
  return {};
}

// A standard SQL string literal: quotes doubled, so the text can never end the literal.
std::string sql_literal(std::string_view text) {
  // o'k becomes 'o''k', outer quotes included.
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  out += '\'';
  return out;
}

// The server may quote a value of a failing statement back, whole or in part (a password
// read as a time stamp comes back as a time zone, without its first characters). Every run of letters and digits of at
// least `kSecretPiece` characters that occurs in a secret is masked, so no error text carries a usable piece of one.
constexpr std::size_t kSecretPiece = 8;

// Masks the message of a `Step` error and passes other kinds through. With the secret
// "abcdef0123456789", the run "def01234" (8 characters) becomes "***", while "def0123" (7) stays
// readable.
InstallError without_secrets(InstallError error, std::initializer_list<std::string_view> secrets) {
  if (!error.is<InstallError::Step>()) {
    return error;
  }
  const auto in_a_secret = [&](std::string_view run) {
    return std::ranges::any_of(secrets,
                               [&](std::string_view secret) { return secret.find(run) != std::string_view::npos; });
  };
  const std::string& message = error.as<InstallError::Step>().message;
  std::string masked;
  std::size_t at = 0;
  while (at < message.size()) {
    // Punctuation, spaces and the bytes of non-ASCII letters end a run and are copied as they are.
    if (!is_ascii_alnum(message[at])) {
      masked += message[at++];
      continue;
    }
    std::size_t end = at;
    while (end < message.size() && is_ascii_alnum(message[end])) {
      ++end;
    }
    const std::string_view run = std::string_view(message).substr(at, end - at);
    masked += run.size() >= kSecretPiece && in_a_secret(run) ? std::string_view("***") : run;
    at = end;
  }
  // The step name is kept, so the caller still sees which operation failed.
  return InstallError::step(error.as<InstallError::Step>().step, std::move(masked));
}

Result<std::string> new_password() {
  auto password = secret::random_hex(kPasswordBytes);
  if (!password) {
    return password;
  }
  // The same rule guards the SQL and URL builders. Checking here makes an unsuitable password fail
  // before any statement is sent to the server.
  if (auto safe = assert_safe_password(*password); !safe) {
    return fail(std::move(safe.error()));
  }
  return password;
}

// Folds two failures into one result: the program could not be run, or it ran and
// `require_success` refused its outcome under the name `step`. The output of a successful run is
// dropped.
Result<void> require(const std::string& step, Result<process::RunOutput> ran) {
  if (!ran) {
    return fail(std::move(ran.error()));
  }
  if (auto ok = process::require_success(step, std::move(*ran)); !ok) {
    return fail(std::move(ok.error()));
  }
  return {};
}

// The caller must hold `state_lock()`. Exit code 0 from `status` means the server is running, and
// a reload then makes it read the rewritten configuration. Any other outcome, even a `status` that
// could not be run, leads to a start. PostgreSQL applies a changed `port` only at a start, not at
// a reload, which is one reason `provision` keeps the port already recorded.
Result<void> ensure_running_locked(const layout::Suite& suite) {
  const auto status = control(suite, {"status"});
  if (status && status->code == 0) {
    return require("pg_ctl reload", control(suite, {"reload"}));
  }
  // `--wait` returns once the server accepts connections, so psql can follow directly.
  return require("pg_ctl start", control(suite, {"--log", util::utf8_lossy(server_log(suite).string()), "--wait",
                                                 "--timeout=60", "start"}));
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  return {};
}

// `secrets` exists with mode 0700, never readable by others even for a moment.
Result<void> create_secrets_folder(const fs::path& folder) {
  if (auto parent = create_folder(folder.parent_path()); !parent) {
    return parent;
  }
  // The mode is given at creation, so there is no moment with wider access. A folder that already
  // exists is accepted here and gets its mode below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(InstallError::io(util::last_error()));
  }
  std::error_code ec;
  // Brings an older folder back to exactly 0700 and restores owner bits that the umask may have
  // removed.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return fail(InstallError::io(ec));
  }
  return {};
}

Result<void> write_config(const fs::path& path, std::string_view text) {
  if (auto written = util::replace_file(path, text, 0600); !written) {
    return fail(InstallError::io(written.error()));
  }
  return {};
}

}  // namespace

fs::path cluster_dir(const layout::Suite& suite) { return suite.root / "data" / "postgres"; }

fs::path superuser_password_file(const layout::Suite& suite) { return suite.root / "secrets" / "postgres-superuser"; }

fs::path server_log(const layout::Suite& suite) { return suite.logs_dir() / "postgres.log"; }

// True only when each name in `kPrograms` is a regular file in the runtime's bin folder. The
// error-code overload turns a failed lookup into false instead of an exception.
bool package_installed(const layout::Suite& suite) {
  return std::ranges::all_of(kPrograms, [&](std::string_view name) {
    std::error_code ec;
    return fs::is_regular_file(suite.runtime_bin_dir(kRuntimeDir) / name, ec);
  });
}

std::string tool(const layout::Suite& suite, std::string_view name) {
  return util::utf8_lossy((suite.runtime_bin_dir(kRuntimeDir) / name).string());
}

// Runs pg_ctl on this cluster. A non-zero exit code is not an error here: callers either read
// `code` themselves, as for `status`, or pass the result to `require`.
Result<process::RunOutput> control(const layout::Suite& suite, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--pgdata=" + util::utf8_lossy(cluster_dir(suite).string())};
  all.insert(all.end(), args.begin(), args.end());
  process::RunOptions options;
  // The C locale keeps the program's messages untranslated.
  options.env = {{"LC_ALL", "C"}};
  return process::run_with_options(tool(suite, "pg_ctl"), all, options, kToolTimeoutMs);
}

// The password travels in the environment and the SQL through standard input, so neither shows in
// the process's argument list. `--no-password` makes psql fail instead of prompting, and
// `ON_ERROR_STOP` makes it exit with an error at the first failing statement instead of going on.
Result<void> psql(const layout::Suite& suite, std::uint16_t port, std::string_view superuser_password,
                  std::string_view sql) {
  const std::vector<std::string> args{
      "--host=127.0.0.1",
      fmt::format("--port={}", port),
      fmt::format("--username={}", kSuperuser),
      fmt::format("--dbname={}", kAdminDatabase),
      "--no-password",
      "--quiet",
      "--set=ON_ERROR_STOP=1",
      "--file=-",
  };
  process::RunOptions options;
  options.env = {{"PGPASSWORD", std::string(superuser_password)}};
  options.stdin_bytes = std::string(sql);
  auto ran = require("psql", process::run_with_options(tool(suite, "psql"), args, options, kToolTimeoutMs));
  if (!ran) {
    // Only the superuser password is known here. A caller whose SQL contains another password
    // masks that one itself.
    return fail(without_secrets(std::move(ran.error()), {superuser_password}));
  }
  return {};
}

// initdb takes the superuser's password from the file, so that file must exist before this call.
// The builtin C.UTF-8 locale makes text ordering independent of the operating system's locales.
Result<void> initialize_cluster(const layout::Suite& suite) {
  const std::vector<std::string> args{
      "--pgdata=" + util::utf8_lossy(cluster_dir(suite).string()),
      fmt::format("--username={}", kSuperuser),
      "--pwfile=" + util::utf8_lossy(superuser_password_file(suite).string()),
      "--auth-local=scram-sha-256",
      "--auth-host=scram-sha-256",
      "--encoding=UTF8",
      "--locale-provider=builtin",
      "--builtin-locale=C.UTF-8",
  };
  process::RunOptions options;
  options.env = {{"LC_ALL", "C"}};
  return require("initdb", process::run_with_options(tool(suite, "initdb"), args, options, kInitdbTimeoutMs));
}

// Adds the include line once: a line equal to it after trimming means there is nothing to do.
// Otherwise it goes at the end, because PostgreSQL uses the last value given for a setting. The
// line feed put before it keeps it from joining a last line that has none.
Result<void> include_pelto_conf(const fs::path& cluster) {
  const fs::path conf = cluster / "postgresql.conf";
  const auto text = util::read_file(conf, util::kOwnSmallFile);
  if (!text) {
    return fail(InstallError::io(text.error()));
  }
  for (const std::string_view line : util::split_lines(*text)) {
    if (util::trim(line) == kIncludeLine) {
      return {};
    }
  }
  // Mode 0600, as initdb made it.
  return write_config(conf, fmt::format("{}\n{}\n", *text, kIncludeLine));
}

// An empty `unix_socket_directories` turns off socket files, leaving TCP on loopback as the way
// in. `password_encryption` must match the method in `pg_hba`, or passwords set later could not be
// used to log in. `read_port` reads the port line back, so the two must agree on its form.
std::string pelto_conf(std::uint16_t port) {
  return fmt::format(
      "listen_addresses = '127.0.0.1'\n"
      "port = {}\n"
      "unix_socket_directories = ''\n"
      "password_encryption = 'scram-sha-256'\n",
      port);
}

// PostgreSQL refuses a connection that no line matches, so other addresses are turned away even
// with a correct password.
std::string pg_hba() {
  return "host    all   all   127.0.0.1/32    scram-sha-256\n"
         "host    all   all   ::1/128         scram-sha-256\n";
}

// Builds a script that can run again on a finished setup: role and database are created only when
// absent, while password, role attributes and owner are set on each run. Names go in unquoted,
// even inside the quoted text of EXECUTE, which is why they are checked first.
Result<std::string> provisioning_sql(std::string_view role, std::string_view database, std::string_view password) {
  if (auto names = check_sql_names({role, database}); !names) {
    return fail(std::move(names.error()));
  }
  if (auto safe = assert_safe_password(password); !safe) {
    return fail(std::move(safe.error()));
  }
  // CREATE DATABASE cannot run inside a DO block or transaction, so the SELECT produces the
  // statement as text and psql's `\gexec` executes it; with no row, nothing runs. For the role
  // "r1", {0} gives r1 as an identifier and {1} gives 'r1' as a literal. After the REVOKE, the
  // owner and superusers can still connect.
  return fmt::format(
      "DO $$\n"
      "BEGIN\n"
      "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = {1}) THEN\n"
      "EXECUTE 'CREATE ROLE {0} LOGIN';\n"
      "END IF;\n"
      "END\n"
      "$$;\n"
      "ALTER ROLE {0} WITH LOGIN CREATEDB NOSUPERUSER NOCREATEROLE NOREPLICATION PASSWORD {2};\n"
      "SELECT 'CREATE DATABASE {3} OWNER {0}'\n"
      "WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = {4})\\gexec\n"
      "ALTER DATABASE {3} OWNER TO {0};\n"
      "REVOKE CONNECT ON DATABASE {3} FROM PUBLIC;\n",
      role, sql_literal(role), sql_literal(password), database, sql_literal(database));
}

// Changes nothing but the password, so the role must already exist. Sessions already open stay
// connected.
Result<std::string> rotation_sql(std::string_view role, std::string_view password) {
  if (auto names = check_sql_names({role}); !names) {
    return fail(std::move(names.error()));
  }
  if (auto safe = assert_safe_password(password); !safe) {
    return fail(std::move(safe.error()));
  }
  return fmt::format("ALTER ROLE {} WITH PASSWORD {};\n", role, sql_literal(password));
}

Result<void> write_database_url(const layout::Suite& suite, std::string_view app, std::uint16_t port,
                                std::string_view password) {
  if (auto safe = assert_safe_password(password); !safe) {
    return safe;
  }
  // The password needs no percent-encoding because it holds only letters and digits; a "/" or "@"
  // in it would break the URL apart.
  const std::string url = fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}", kAppRole, password, port, kAppDatabase);
  return env_file::upsert_env(suite.app_env_file(app), {{"DATABASE_URL", url}});
}

// Accepts 1 to 128 ASCII letters and digits: "aB9" passes, "a-b" and an empty text fail. The error
// does not quote the password.
Result<void> assert_safe_password(std::string_view password) {
  if (password.empty() || password.size() > kMaxPasswordLength || !std::ranges::all_of(password, is_ascii_alnum)) {
    return fail(InstallError::step("provision_database", "senha fora do alfabeto aceito"));
  }
  return {};
}

Result<std::string> read_superuser_password(const layout::Suite& suite) {
  const fs::path path = superuser_password_file(suite);
  const auto unreadable = [&](std::string_view reason) {
    return fail(
        InstallError::step("provision_database", fmt::format("não foi possível ler {}: {}", path.string(), reason)));
  };
  const auto text = util::read_file(path, util::kOwnSmallFile);
  if (!text) {
    return unreadable(text.error().message());
  }
  if (!util::is_valid_utf8(*text)) {
    return unreadable("o arquivo não está em UTF-8");
  }
  const auto lines = util::split_lines(*text);
  // Only the first line counts, so "abc" followed by a line feed gives "abc". An empty file gives
  // an empty string, not an error.
  return std::string(lines.empty() ? std::string_view() : lines.front());
}

Result<std::string> read_or_create_superuser_password(const layout::Suite& suite) {
  const fs::path path = superuser_password_file(suite);
  struct stat st {};
  // Once the cluster exists, a newly made password would not match the one initdb stored, so a
  // missing file must surface as a read error instead of being replaced.
  if (is_initialized(suite) || ::stat(path.c_str(), &st) == 0) {
    return read_superuser_password(suite);
  }
  auto password = new_password();
  if (!password) {
    return password;
  }
  // Written whole under a temporary name first: a partial password would be taken for the
  // real one by the next run.
  fs::path temp = path;
  temp += ".tmp";
  auto file = util::TempFile::create(temp, 0600);
  if (!file) {
    return fail(InstallError::io(file.error()));
  }
  if (auto written = file->write(*password); !written) {
    return fail(InstallError::io(written.error()));
  }
  // Publishes the file only if `path` is still free, so a password stored by another process is
  // not overwritten.
  if (auto kept = file->keep_new(path); !kept) {
    if (kept.error() == std::errc::file_exists) {
      // Another process made it between the check and here: its password is the one.
      return read_superuser_password(suite);
    }
    return fail(InstallError::io(kept.error()));
  }
  return password;
}

// `PG_VERSION` is part of every PostgreSQL data directory, so its presence decides whether initdb
// is skipped.
bool is_initialized(const layout::Suite& suite) {
  struct stat st {};
  return ::stat((cluster_dir(suite) / "PG_VERSION").c_str(), &st) == 0;
}

// The first line starting with "port" decides; later ones are not looked at. " port = +5433" is
// trimmed, loses "port", "=" and "+", and gives 5433. Without "=" after the word the answer is
// nothing.
std::optional<std::uint16_t> read_port(const layout::Suite& suite) {
  const auto text = util::read_file(cluster_dir(suite) / "pelto.conf", util::kOwnSmallFile);
  if (!text) {
    return std::nullopt;
  }
  for (const std::string_view raw : util::split_lines(*text)) {
    const std::string_view line = util::trim(raw);
    if (!line.starts_with("port")) {
      continue;
    }
    std::string_view value = util::trim(line.substr(4));
    if (!value.starts_with('=')) {
      return std::nullopt;
    }
    value = util::trim(value.substr(1));
    if (value.starts_with('+')) {
      value.remove_prefix(1);
    }
    return util::parse_unsigned<std::uint16_t>(value);
  }
  return std::nullopt;
}

Result<std::uint16_t> provision(const layout::Suite& suite, std::string_view app) {
  if (auto store = check_store_app(app, "provision_database"); !store) {
    return fail(std::move(store.error()));
  }
  std::scoped_lock guard(state_lock());
  if (!package_installed(suite)) {
    return fail(InstallError::step("provision_database", "o banco de dados ainda não foi instalado nesta máquina"));
  }
  // These folders come first because the password file is created in `secrets`, and pg_ctl opens
  // the server log in `logs`.
  if (auto made = create_secrets_folder(superuser_password_file(suite).parent_path()); !made) {
    return fail(std::move(made.error()));
  }
  if (auto made = create_folder(cluster_dir(suite).parent_path()); !made) {
    return fail(std::move(made.error()));
  }
  if (auto made = create_folder(suite.logs_dir()); !made) {
    return fail(std::move(made.error()));
  }
  // Must precede initdb, which reads this file.
  const auto superuser_password = read_or_create_superuser_password(suite);
  if (!superuser_password) {
    return fail(superuser_password.error());
  }
  if (!is_initialized(suite)) {
    if (auto initialized = initialize_cluster(suite); !initialized) {
      return fail(std::move(initialized.error()));
    }
  }
  std::uint16_t port = 0;
  // The recorded port is reused without a probe: if the server is already running it holds that
  // port itself, and a search would move on to another.
  if (const auto kept = read_port(suite)) {
    port = *kept;
  } else {
    auto found = port::find_free_port(kFirstPort);
    if (!found) {
      return found;
    }
    port = *found;
  }
  const fs::path cluster = cluster_dir(suite);
  // Written after initdb has made the cluster and before the server starts or reloads, so that it
  // comes up with these settings.
  if (auto written = write_config(cluster / "pelto.conf", pelto_conf(port)); !written) {
    return fail(std::move(written.error()));
  }
  if (auto included = include_pelto_conf(cluster); !included) {
    return fail(std::move(included.error()));
  }
  if (auto written = write_config(cluster / "pg_hba.conf", pg_hba()); !written) {
    return fail(std::move(written.error()));
  }
  if (auto running = ensure_running_locked(suite); !running) {
    return fail(std::move(running.error()));
  }
  const auto password = new_password();
  if (!password) {
    return fail(password.error());
  }
  const auto sql = provisioning_sql(kAppRole, kAppDatabase, *password);
  if (!sql) {
    return fail(sql.error());
  }
  // `psql` has masked the superuser password; the new role password is masked here.
  if (auto ran = psql(suite, port, *superuser_password, *sql); !ran) {
    return fail(without_secrets(std::move(ran.error()), {*password}));
  }
  // Comes after the server has accepted the password, so a failed script leaves the app's previous
  // URL in place.
  if (auto written = write_database_url(suite, app, port, *password); !written) {
    return fail(std::move(written.error()));
  }
  return port;
}

Result<void> rotate(const layout::Suite& suite, std::string_view app) {
  if (auto store = check_store_app(app, "rotate_database_password"); !store) {
    return store;
  }
  std::scoped_lock guard(state_lock());
  // A recorded port is the sign that `provision` got as far as the configuration; without one
  // there is no server to address.
  const auto port = read_port(suite);
  if (!port) {
    return fail(InstallError::step("rotate_database_password", "instância local não provisionada"));
  }
  // Reads without creating: a new superuser password would be unknown to the existing server.
  const auto superuser_password = read_superuser_password(suite);
  if (!superuser_password) {
    return fail(superuser_password.error());
  }
  const auto password = new_password();
  if (!password) {
    return fail(password.error());
  }
  if (auto running = ensure_running_locked(suite); !running) {
    return running;
  }
  const auto sql = rotation_sql(kAppRole, *password);
  if (!sql) {
    return fail(sql.error());
  }
  if (auto ran = psql(suite, *port, *superuser_password, *sql); !ran) {
    return fail(without_secrets(std::move(ran.error()), {*password}));
  }
  return write_database_url(suite, app, *port, *password);
}

Result<void> ensure_running(const layout::Suite& suite) {
  std::scoped_lock guard(state_lock());
  return ensure_running_locked(suite);
}

// True means this call stopped the server. False means `status` did not report it running, or
// could not be run.
Result<bool> stop(const layout::Suite& suite) {
  std::scoped_lock guard(state_lock());
  const auto status = control(suite, {"status"});
  if (!status || status->code != 0) {
    return false;
  }
  // Fast mode disconnects clients and rolls back their open transactions instead of waiting for
  // them to leave.
  if (auto stopped = require("pg_ctl stop", control(suite, {"--mode=fast", "--wait", "stop"})); !stopped) {
    return fail(std::move(stopped.error()));
  }
  return true;
}

}  // namespace install::postgres
