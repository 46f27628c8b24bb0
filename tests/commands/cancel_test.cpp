/*
 * Checks the registry through which a running operation is cancelled by name. An operation
 * registers a flag, `cancel` sets the flags held under the name, and a `ClearOnDrop` guard takes
 * its own flag out again when it goes out of scope. Installs are exclusive for each name, while
 * plain flags may stand side by side.
 */
#include "commands/cancel.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using commands::CancelFlags;
using commands::ClearOnDrop;
using testing_support::FailsWith;

TEST(CancelFlags, TheEndOfAnOlderOperationLeavesTheNewerOneCancellable) {
  auto flags = std::make_shared<CancelFlags>();
  const auto older = flags->register_flag("pelto-sarn");
  // The optional allows the older guard to end before the newer one, against the usual reverse
  // order of destruction.
  std::optional<ClearOnDrop> older_guard;
  older_guard.emplace(flags, "pelto-sarn", older);
  const auto newer = flags->register_flag("pelto-sarn");
  {
    const ClearOnDrop newer_guard(flags, "pelto-sarn", newer);
    older_guard.reset();
    EXPECT_TRUE(flags->contains("pelto-sarn"));
    EXPECT_TRUE(flags->cancel("pelto-sarn").has_value());
    EXPECT_TRUE(newer->load());
    EXPECT_FALSE(older->load()) << "the older flag left the registry with its operation";
  }
  EXPECT_FALSE(flags->contains("pelto-sarn"));
  EXPECT_THAT(flags->cancel("pelto-sarn"), FailsWith("nenhuma instalação de pelto-sarn em andamento"));
}

TEST(CancelFlags, ACancelReachesEveryOperationUnderTheNameAndTheFlagsStayRegistered) {
  CancelFlags flags;
  const auto download = flags.register_flag("pelto-quillet");
  const auto install = flags.register_install("pelto-quillet").value();
  const auto other = flags.register_flag("pelto-sarn");
  EXPECT_TRUE(flags.cancel("pelto-quillet").has_value());
  // A second cancel succeeds too: cancelling sets the flags but does not remove them.
  EXPECT_TRUE(flags.cancel("pelto-quillet").has_value());
  EXPECT_TRUE(download->load());
  EXPECT_TRUE(install->load());
  EXPECT_FALSE(other->load());
}

TEST(CancelFlags, ASecondInstallOfOneNameIsRefusedWhileTheFirstHoldsItsFlag) {
  auto flags = std::make_shared<CancelFlags>();
  const auto first = flags->register_install("pelto-sarn").value();
  {
    const ClearOnDrop guard(flags, "pelto-sarn", first);
    EXPECT_THAT(flags->register_install("pelto-sarn"),
                FailsWith("já existe uma instalação de pelto-sarn em andamento"));
    // A download under the name is no install: it runs beside it.
    const auto download = flags->register_flag("pelto-sarn");
    flags->remove("pelto-sarn", download);
    // The refusal goes by name, so an install of something else is not held up.
    EXPECT_TRUE(flags->register_install("pelto-node").has_value());
    EXPECT_TRUE(flags->cancel("pelto-sarn").has_value());
    EXPECT_TRUE(first->load()) << "the running install stays cancellable";
  }
  // The guard has gone with the block above, which frees the name for a new install.
  EXPECT_TRUE(flags->register_install("pelto-sarn").has_value());
}

}  // namespace
