// Built against the install engine only: the include below must not be found.
#include "install/layout.h"
#include "services/supervise.h"
