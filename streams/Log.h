// The logging helpers live in support/Log.h; this header forwards there for
// the files that still name their old place.
#include "support/Log.h"
