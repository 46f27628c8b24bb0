// A file at the top of the lower layer.
#include "top.h"
#include "upper/higher.h"
