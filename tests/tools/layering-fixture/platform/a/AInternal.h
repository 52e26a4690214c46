/*
 * Adds AHidden() to what A.h declares; cmd_bad.cpp calls it.
 */
#pragma once
#include "platform/a/A.h"
int AHidden();
