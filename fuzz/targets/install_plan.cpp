// The install plan and its steps as `install_release` reads them: `Plan::parse` on any bytes.
// A plan that reads, written back by the launcher's JSON writer, reads as the same plan; the
// executor's two checks on step fields (`resolve_script`, `is_loopback_url`) take whatever the
// steps carry.
#include "install/executor.h"
#include "install/steps.h"
#include "support/fuzz_support.h"
#include "util/json.h"

#include <variant>

namespace steps = install::steps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  const auto plan = install::executor::Plan::parse(text);
  if (!plan) {
    FUZZ_CHECK(!plan.error().empty(), "empty refusal text");
    return 0;
  }
  // What read as a plan is a JSON value; its compact form must read as the same plan.
  const auto value = util::json::parse_strict(text);
  FUZZ_CHECK(value.has_value(), "a plan was read from text the JSON reader refuses");
  const std::string written = util::json::compact(*value);
  const auto again = install::executor::Plan::parse(written);
  FUZZ_CHECK(again && *again == *plan, "plan written as {} reads back differently", written);

  for (const auto& step : plan->steps) {
    const std::string_view kind = steps::kind_of(step);
    FUZZ_CHECK(!kind.empty(), "step without a kind");
    if (const auto* script = std::get_if<steps::RunScript>(&step)) {
      const auto resolved = steps::resolve_script("/srv/release", script->path);
      if (resolved) {
        FUZZ_CHECK(resolved->lexically_normal().string().starts_with("/srv/release/"),
                   "script {} resolved outside the release: {}", script->path, resolved->string());
      }
    }
    if (const auto* health = std::get_if<steps::Healthcheck>(&step)) {
      if (steps::is_loopback_url(health->url)) {
        FUZZ_CHECK(health->url.starts_with("http://"), "healthcheck address {} accepted", health->url);
      }
    }
  }
  return 0;
}
