// Console line for the lock and clock layer: one text with at most one "%s" or "%d" argument,
// written through the console log. Kept apart so that the lowest layer needs nothing above it.
#pragma once

void ZTLockConsole(const char* format, const char* text);
void ZTLockConsoleNumber(const char* format, int number);
