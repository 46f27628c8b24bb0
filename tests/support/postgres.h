#pragma once

#include "install/layout.h"

#include <sys/types.h>

#include <optional>

// The PostgreSQL cluster that a test's data root holds.
namespace testing_support {

// The process id in the cluster's postmaster.pid, when a server wrote one.
std::optional<pid_t> postmaster_pid(const install::layout::Suite& suite);

// Stops whatever server the cluster of `suite` left running: through pg_ctl when the
// package is still there, else by the process id the server wrote (waiting up to
// `eventually`'s ceiling).
void stop_postgres_for_good(const install::layout::Suite& suite);

}  // namespace testing_support
