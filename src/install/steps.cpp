/*
 * Reads install steps from JSON into a variant, names their kinds, and checks the script paths and
 * addresses that steps carry. Reading takes the "kind" text first and then only the fields that
 * this kind needs, so a step is built whole or an error comes back. Reading a step does not check
 * its path or address: whoever runs it must call `resolve_script` or `is_loopback_url` first.
 */
#include "install/steps.h"

#include "util/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace install::steps {

namespace {

using util::json::Fields;
using util::json::Json;

// The order must match the alternatives of `InstallStep`, because `kind_of` uses the variant's
// index here: `RunScript` has index 6, as does "run_script". A new kind needs an entry here, an
// alternative at the same position and a branch in `read_kind`.
constexpr std::array<std::string_view, 9> kKinds = {"backup",  "stop",       "archive", "extract",    "swap",
                                                    "migrate", "run_script", "start",   "healthcheck"};

std::string unknown_kind(std::string_view kind) {
  std::string expected;
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kKinds[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", kind, expected);
}

util::Expected<std::uint64_t, std::string> timeout_or(const Fields& fields, std::uint64_t fallback) {
  // Only an absent value takes the fallback; a value of the wrong type is an error, and an
  // explicit 0 stays 0.
  return TRY(fields.optional_u64("timeout_ms")).value_or(fallback);
}

util::Expected<InstallStep, std::string> read_kind(std::string_view kind, const Fields& fields) {
  if (kind == "backup") {
    return Backup{};
  }
  if (kind == "archive") {
    return Archive{};
  }
  if (kind == "extract") {
    return Extract{};
  }
  if (kind == "swap") {
    return Swap{};
  }
  if (kind == "stop") {
    return Stop{TRY(fields.string("service"))};
  }
  if (kind == "start") {
    return Start{TRY(fields.string("service"))};
  }
  if (kind == "migrate") {
    return Migrate{TRY(timeout_or(fields, kMigrateTimeoutMs))};
  }
  if (kind == "run_script") {
    RunScript step;
    step.path = TRY(fields.string("path"));
    step.timeout_ms = TRY(timeout_or(fields, kRunScriptTimeoutMs));
    return step;
  }
  if (kind == "healthcheck") {
    Healthcheck step;
    step.url = TRY(fields.string("url"));
    step.timeout_ms = TRY(timeout_or(fields, kHealthcheckTimeoutMs));
    return step;
  }
  return std::unexpected(unknown_kind(kind));
}

InstallError script_refused(std::string_view script, std::string_view reason) {
  return InstallError::ScriptPath{std::string(script), std::string(reason)};
}

// The path's components the way a path walker sees them: empty components (repeated or
// trailing slashes) vanish, and so does "." everywhere but at the start.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the text behind `path`, which must outlive the result. "./a//b/." gives
  // ".", "a" and "b"; "/a" gives "/" and "a", so an absolute path can be told by its first
  // component.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) {
    out.emplace_back("/");
  }
  std::size_t begin = 0;
  while (begin <= path.size()) {
    // `find` answers npos after the last slash; `min` turns that into the end of the text, and
    // `end + 1` then ends the loop.
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && !(part == "." && !out.empty())) {
      out.push_back(part);
    }
    begin = end + 1;
  }
  return out;
}

// The text after the last dot of `name`; nothing when it has no dot, or when its only dot
// is its first character (".js" is a hidden file, not a script).
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  // "a.min.js" gives "js", and a name ending in a dot gives an empty extension, which
  // `resolve_script` refuses.
  return name.substr(dot + 1);
}

}  // namespace

std::string_view kind_of(const InstallStep& step) { return kKinds[step.index()]; }

util::Expected<InstallStep, std::string> read_step(const Json& value) {
  const auto fields = TRY(Fields::of(value));
  return read_kind(TRY(fields.string("kind")), fields);
}

Result<std::filesystem::path> resolve_script(const std::filesystem::path& artifact_dir, std::string_view script) {
  constexpr std::size_t kMaxScriptBytes = 200;
  // The length is counted in bytes, so accented letters in UTF-8 use up more than one each.
  if (script.empty() || script.size() > kMaxScriptBytes) {
    return fail(script_refused(script, "comprimento fora do aceito"));
  }
  if (script.find('\\') != std::string_view::npos) {
    return fail(script_refused(script, "barra invertida não é aceita"));
  }
  const auto parts = components(script);
  for (const auto part : parts) {
    if (part == "/") {
      return fail(script_refused(script, "caminho precisa ser relativo"));
    }
    // Only a whole component counts, so "a..b.js" is accepted while "a/../b.js" is not.
    if (part == "..") {
      return fail(script_refused(script, "caminho não pode subir de diretório"));
    }
  }
  // A lone "." is the folder itself and has no name.
  const bool has_name = !parts.empty() && parts.back() != ".";
  const auto extension = has_name ? extension_of(parts.back()) : std::nullopt;
  // The comparison is case-sensitive: "run.JS" is refused.
  if (!extension || (*extension != "js" && *extension != "mjs" && *extension != "cjs")) {
    return fail(script_refused(script, "só script Node (.js, .mjs, .cjs)"));
  }
  // Joining an absolute path would discard `artifact_dir`, so the refusal of a leading "/" has to
  // come before this.
  std::filesystem::path joined = artifact_dir / std::filesystem::path(std::string(script));
  // The checks above already keep the script inside; this guards the join itself.
  const std::string base_text = artifact_dir.generic_string();
  // Both texts are kept in named strings because the components below are views into them.
  const std::string full_text = joined.generic_string();
  const auto base = components(base_text);
  const auto full = components(full_text);
  // Comparing whole components rather than characters keeps "/opt/app2/x.js" from passing as
  // inside "/opt/app". For "/opt/app/x.js" the first three components, "/", "opt" and "app", match
  // the base.
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) {
    return fail(script_refused(script, "caminho escaparia da pasta do artefato"));
  }
  return joined;
}

bool is_loopback_url(std::string_view url) {
  return util::http::is_loopback_url(url, util::http::LoopbackScheme::kHttp);
}

}  // namespace install::steps
