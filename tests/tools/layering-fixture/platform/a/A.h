/*
 * Declares A(), which cmd_good.cpp calls through this header alone.
 */
#pragma once
int A();
