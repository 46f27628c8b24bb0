// Names a file of another folder with "..".
#pragma once
#include "../upper/higher.h"
