/*
 * Checks the objects that a program registers with the builder by type and later reads through its
 * handles. Registration comes before build; afterwards every handle from the same app reaches the
 * same object, so a write through one shows in the other.
 */
#include "framework/app.h"

#include "support/matchers.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using testing_support::IsOk;

struct Counter {
  int value = 0;
};

// Like the cancel-flag registry: guards itself, so it can only be shared, never moved.
struct Registry {
  std::mutex mutex;
  int entries = 0;
};

TEST(ManagedState, OneObjectPerTypeSharedByEveryHandle) {
  framework::Builder builder;
  EXPECT_TRUE(builder.manage(Counter{1}));
  EXPECT_FALSE(builder.manage(Counter{2})) << "the first registration of a type wins";
  auto registry = std::make_shared<Registry>();
  EXPECT_TRUE(builder.manage_shared(registry));
  static constexpr framework::AssetEntry kIndex[] = {{"/index.html", {}}};
  // Static because the context takes only a pointer to it, and the table has to stay valid while
  // the app exists.
  static const framework::AssetTable assets(kIndex);
  auto app = builder.build(
      framework::Context{framework::Config{{"t", "1", "com.usepelto.test.state", "", "", ""}, {}, {}, {}}, &assets});
  ASSERT_THAT(app, IsOk());

  const framework::AppHandle first = app->handle();
  const framework::AppHandle second = app->handle();
  ASSERT_NE(first.state<Counter>(), nullptr);
  EXPECT_EQ(first.state<Counter>()->value, 1);
  first.state<Counter>()->value = 5;
  EXPECT_EQ(second.state<Counter>()->value, 5);
  EXPECT_EQ(first.shared_state<Registry>(), registry);
  // A type that was never registered gives null, not a default object.
  EXPECT_EQ(first.state<double>(), nullptr);
  EXPECT_EQ(first.autostart(), nullptr) << "start at login exists only when its extension is added";
}

}  // namespace
