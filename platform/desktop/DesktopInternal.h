#pragma once
// Seams of the desktop services that tests drive by hand.
namespace Platform::desktop {

// Display refreshes come from a timer at the requested rate; with manual
// ticks on, only DisplayTickForTesting advances the clock.
void UseManualDisplayTicksForTesting(bool manual);
void DisplayTickForTesting();
// Threads waiting for a refresh right now.
int DisplayWaitersForTesting();
// "display" (the display's own refresh events), "timer", "manual" or "none".
const char* DisplayRefreshSourceForTesting();

// What a pinch gesture source reports: `began` on the first event of a
// gesture, `magnification` cumulative within the gesture.
void HandleMagnifyGesture(bool began, double magnification);

} // namespace Platform::desktop
