#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Empty when this program may mount file systems that nobody else sees; else why not. Set by
// `PrivateMounts` before the first test.
const std::string& cannot_mount();

// Moves the whole program into a mount namespace of its own before any test (and any thread)
// starts, so that the file systems its tests mount are private to it and go with it. Needs
// root. A program that mounts registers it once:
//   testing::AddGlobalTestEnvironment(new testing_support::PrivateMounts);
class PrivateMounts final : public testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace testing_support
