#pragma once

#include "install/error.h"
#include "install/layout.h"
#include "install/process.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one local PostgreSQL cluster of the data root, `data/postgres`, run with the tools of
// the `pelto-postgres` runtime package. It listens on 127.0.0.1 only, on a port chosen once
// among 55432 to 55451 and kept in `pelto.conf`, and asks every connection for a
// scram-sha-256 password. The store-server app gets a login role and a database of its own
// and finds them through `DATABASE_URL` in its `.env`.
//
// The server is started by `pg_ctl`, runs detached and outlives the launcher; the launcher
// stops it only before the runtime package is replaced or removed.
//
// All operations block on the PostgreSQL tools and the disk and run on the caller's thread
// (a command worker or the watchdog), never on the UI thread. `provision`, `rotate`,
// `ensure_running` and `stop` are serialised by one process-wide lock, so the role's
// password and the one in `DATABASE_URL` always come from the same run.
namespace install::postgres {

// The only app that the local database belongs to.
inline constexpr std::string_view kStoreApp = "pelto-sarn";
inline constexpr std::string_view kSuperuser = "pelto_admin";
inline constexpr std::string_view kAppRole = "pelto_sarn";
inline constexpr std::string_view kAppDatabase = "pelto";
// The database psql connects to as the superuser.
inline constexpr std::string_view kAdminDatabase = "postgres";
inline constexpr std::uint16_t kFirstPort = 55432;
// The runtime package that carries the server: its folder under `runtime/` and the programs
// its `bin` must hold, in the order they are checked. The runtime table describes
// `pelto-postgres` with these.
inline constexpr std::string_view kRuntimeDir = "postgres";
inline constexpr std::array<std::string_view, 4> kPrograms{"initdb", "pg_ctl", "psql", "postgres"};
inline constexpr std::string_view kIncludeLine = "include = 'pelto.conf'";

// `data/postgres` in the data root.
std::filesystem::path cluster_dir(const layout::Suite& suite);
// `secrets/postgres-superuser` in the data root.
std::filesystem::path superuser_password_file(const layout::Suite& suite);
// `logs/postgres.log` in the data root.
std::filesystem::path server_log(const layout::Suite& suite);

// Brings the cluster to its provisioned state and gives the store app's role a new
// password: creates `secrets` (0700), `data` and `logs`; keeps or (before the first initdb
// only) creates the superuser password file; runs `initdb` once; keeps the port of
// `pelto.conf` or picks the first free one from 55432; writes `pelto.conf`, adds the line
// that includes it to `postgresql.conf` once, writes `pg_hba.conf`; reloads the running
// server or starts it; creates or updates role `pelto_sarn` and database `pelto`; writes
// `DATABASE_URL` into the app's `.env`. Returns the port. Nothing is undone after a failure;
// the next run goes on from there.
// Errors: `InvalidApp`; `Step` "provision_database" with "o banco de dados local pertence
// ao aplicativo pelto-sarn, não a {}", "o banco de dados ainda não foi instalado nesta
// máquina", "não foi possível ler {}: {}" or "senha fora do alfabeto aceito"; `Step`
// "initdb", "nenhuma porta livre entre {} e {}"; `Io`; the tools' errors ("initdb",
// "pg_ctl reload", "pg_ctl start", "psql"); the `.env` writer's errors. Blocks for up to
// minutes (initdb); takes the module's lock.
Result<std::uint16_t> provision(const layout::Suite& suite, std::string_view app);

// Gives the store app's role a new password on the provisioned cluster (started first when
// it is down) and rewrites `DATABASE_URL`. Checks no runtime package and creates nothing.
// Errors: as `provision` for the app name (with step "rotate_database_password"); `Step`
// "rotate_database_password", "instância local não provisionada" when `pelto.conf` names
// no port; the superuser password file unreadable; the tools' and the `.env` writer's
// errors. Blocks; takes the module's lock.
Result<void> rotate(const layout::Suite& suite, std::string_view app);

// Reloads the configuration of the running server, or starts it when `pg_ctl status` does
// not say it runs (log in `logs/postgres.log`, waiting up to 60 s).
// Errors: `Step` "pg_ctl reload" / "pg_ctl start" with "código {}: {}"; the runner's errors.
// Blocks; takes the module's lock.
Result<void> ensure_running(const layout::Suite& suite);

// Stops the server with a fast stop that waits, when `pg_ctl status` says it runs. Returns
// true when it stopped one, false when nothing ran or there is no `pg_ctl` to ask.
// Errors: `Step` "pg_ctl stop" with "código {}: {}"; the runner's errors. Blocks; takes the
// module's lock.
Result<bool> stop(const layout::Suite& suite);

// True when the cluster's `PG_VERSION` exists (initdb has run).
bool is_initialized(const layout::Suite& suite);

// The port on the first line of `pelto.conf` that starts with "port": "port", optional
// blanks, "=", optional blanks, a decimal number of at most 65535 with an optional "+".
// Absent when the file cannot be read, no line starts with "port", or that line is not of
// this form. Never fails.
std::optional<std::uint16_t> read_port(const layout::Suite& suite);

// The steps of the operations above, kept apart so that each can be checked on its own.

// True when every program of `kPrograms` is a regular file (links followed) in
// `runtime/postgres/bin`: the package is installed.
bool package_installed(const layout::Suite& suite);

// `runtime/postgres/bin/<name>` as text (invalid UTF-8 replaced).
std::string tool(const layout::Suite& suite, std::string_view name);

// Runs `pg_ctl --pgdata={cluster} {args...}` with LC_ALL=C for up to 120 s. The exit status
// is not judged here. Errors: the runner's.
Result<process::RunOutput> control(const layout::Suite& suite, const std::vector<std::string>& args);

// Runs `sql` (on standard input) with psql as the superuser against database `postgres` on
// 127.0.0.1:`port`, stopping at the first error; the password goes in the child's
// environment, never on its command line. Errors: `Step` "psql" with "código {}: {}" (the
// superuser password never appears in it); the runner's.
Result<void> psql(const layout::Suite& suite, std::uint16_t port, std::string_view superuser_password,
                  std::string_view sql);

// Runs initdb on the cluster folder with the superuser, its password file and
// scram-sha-256, UTF8 and the built-in C.UTF-8 locale. Errors: `Step` "initdb"; the runner's.
Result<void> initialize_cluster(const layout::Suite& suite);

// Appends "include = 'pelto.conf'" as the last line of `postgresql.conf` in `cluster` unless
// a line, trimmed, already equals it. Errors: `Io`.
Result<void> include_pelto_conf(const std::filesystem::path& cluster);

// The four lines of `pelto.conf` for `port`.
std::string pelto_conf(std::uint16_t port);

// The two host lines of `pg_hba.conf` (100 bytes, scram-sha-256, no "local" line).
std::string pg_hba();

// The SQL that creates `role` when missing, gives it login, createdb and `password`, creates
// `database` owned by it when missing and revokes the public's right to connect to it.
// `role` and `database` must be plain lower-case SQL names and `password` passes
// `assert_safe_password`; literals are quoted in any case. Errors: `Step`
// "provision_database" for a refused name or password.
Result<std::string> provisioning_sql(std::string_view role, std::string_view database, std::string_view password);

// "ALTER ROLE {role} WITH PASSWORD '{password}';" and a line feed, under the same rules.
Result<std::string> rotation_sql(std::string_view role, std::string_view password);

// Sets `DATABASE_URL` to postgresql://pelto_sarn:{password}@127.0.0.1:{port}/pelto in
// `apps/<app>/.env` (mode 0600, other lines kept). Errors: `assert_safe_password`'s; the
// `.env` writer's.
Result<void> write_database_url(const layout::Suite& suite, std::string_view app, std::uint16_t port,
                                std::string_view password);

// Accepts 1 to 128 ASCII letters and digits; otherwise `Step` "provision_database", "senha
// fora do alfabeto aceito".
Result<void> assert_safe_password(std::string_view password);

// The first line of the superuser password file (a carriage return before the line feed
// removed). Errors: `Step` "provision_database", "não foi possível ler {}: {}" with the
// file's path and the system's reason.
Result<std::string> read_superuser_password(const layout::Suite& suite);

// The superuser password: read from its file; created with a new random password (mode
// 0600 from the first byte, never over an existing file) only while the cluster is not yet
// initialised. On an initialised cluster a missing file is the read error: a new password
// would not be the one the cluster was made with. Errors: as `read_superuser_password`;
// `Io` when the file cannot be created or written; `random_hex`'s.
Result<std::string> read_or_create_superuser_password(const layout::Suite& suite);

}  // namespace install::postgres
