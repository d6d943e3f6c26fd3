// The holders of counted objects live in support/RefPtr.h; this header
// forwards there for the files that still name their old place.
#include "support/RefPtr.h"
