// The run_script step's path check `install::steps::resolve_script` on any text, against
// release folders of several shapes. A script it accepts is a .js, .mjs or .cjs file whose
// path, once "." and ".." are worked out, stays inside the folder; a refusal is one of the
// six reasons, carrying the script text as given.
#include "install/steps.h"
#include "support/fuzz_support.h"

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kReasons = {
    "comprimento fora do aceito",          "barra invertida não é aceita",     "caminho precisa ser relativo",
    "caminho não pode subir de diretório", "só script Node (.js, .mjs, .cjs)", "caminho escaparia da pasta do artefato",
};

bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && relative != "." && relative.is_relative() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script = fuzz_support::as_text(data, size);
  for (const fs::path& folder : {fs::path("/srv/pelto/downloads/pelto-sarn_1.4.2"), fs::path("/srv/x/"),
                                 fs::path("relative/release"), fs::path("/")}) {
    const auto resolved = install::steps::resolve_script(folder, script);
    if (!resolved) {
      const auto* refused = std::get_if<install::InstallError::ScriptPath>(&resolved.error().kind());
      FUZZ_CHECK(refused != nullptr, "refusal of another kind: {}", resolved.error().display());
      FUZZ_CHECK(refused->path == script, "refusal names {:?} for {:?}", refused->path, script);
      FUZZ_CHECK(std::ranges::find(kReasons, refused->reason) != kReasons.end(), "reason {:?}", refused->reason);
      continue;
    }
    FUZZ_CHECK(script.size() >= 1 && script.size() <= 200, "length {} accepted", script.size());
    FUZZ_CHECK(script.find('\\') == std::string_view::npos, "{:?} with a backslash accepted", script);
    FUZZ_CHECK(strictly_inside(*resolved, folder), "{:?} in {} resolved to {}", script, folder.string(),
               resolved->string());
    // The last name, a trailing "/" or "/." aside (a walker of the path skips them).
    fs::path normal = resolved->lexically_normal();
    if (normal.filename().empty()) {
      normal = normal.parent_path();
    }
    const std::string name = normal.filename().string();
    FUZZ_CHECK(name.ends_with(".js") || name.ends_with(".mjs") || name.ends_with(".cjs"),
               "{:?} names {:?}, not a Node script", script, name);
    FUZZ_CHECK(*resolved == folder / fs::path(std::string(script)), "{:?} resolved to {}, not the plain join", script,
               resolved->string());
  }
  return 0;
}
