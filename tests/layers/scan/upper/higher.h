// A header of a layer above.
#pragma once
