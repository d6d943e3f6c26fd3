#include "merge/InterTrackSampleTable.h"
