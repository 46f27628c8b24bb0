// A file of the lower layer, which may use no other folder.
#include "upper/higher.h"
