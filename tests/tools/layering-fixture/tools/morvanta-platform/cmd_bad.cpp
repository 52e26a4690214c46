// Reaches into a header that is not installed.
#include "platform/a/AInternal.h"

int Bad() { return AHidden(); }
