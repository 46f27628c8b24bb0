// The renderer WebKit is left with: the DMA-BUF one only where a GPU render node exists, and
// whatever the user's environment chose.
#include "framework/renderer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(Renderer, TheDmaBufRendererIsOffOnlyWithoutARenderNodeAndUnlessTheUserChose) {
  struct Case {
    const char* name;
    bool render_node;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // The first two rows have no value set beforehand, so the render node decides. The last two
  // choose against what the node alone would give: "0" stays without a node and "1" stays with
  // one.
  const Case cases[] = {
      {"no render node: off", false, std::nullopt, "1"},
      {"a render node: left on", true, std::nullopt, std::nullopt},
      {"the user's choice stays, on", false, "0", "0"},
      {"the user's choice stays, off", true, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dri;
    if (c.render_node) {
      // The temporary stream creates an empty file and closes it at once; its name is what counts.
      std::ofstream(dri.path() / "renderD128");
    }
    // Present in every case, to show that a display node alone does not pass for a render node.
    std::ofstream(dri.path() / "card0");
    const testing_support::ScopedEnv variable("WEBKIT_DISABLE_DMABUF_RENDERER", c.before ? c.before->c_str() : nullptr);
    framework::choose_renderer(dri.path());
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    // Compared as optionals, because an unset variable and an empty one are different results.
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.after);
  }
}

}  // namespace
