#include "merge/MergedFile.h"
