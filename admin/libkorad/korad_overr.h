#pragma once
// Test seams of the message routines.
#include <ctime>

// The clock of the 60-second repeat window (a test sets its own).
extern time_t (*korad_overr_clock)();
// Forgets the pending line (tests).
void korad_overr_reset();
