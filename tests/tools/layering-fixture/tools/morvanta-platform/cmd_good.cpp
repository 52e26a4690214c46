// Uses only the installed headers.
#include "platform/a/A.h"

#include <cstdio>

int Good() { return A(); }
