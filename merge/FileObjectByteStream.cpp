#include "merge/FileObjectByteStream.h"
