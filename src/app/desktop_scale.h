// How much larger than the toolkit's own sizes the desktop wants windows
// drawn: a 192 dpi screen wants everything twice as large.
#pragma once

// The scale factor from what the desktop says: GDK_SCALE (the whole-number
// factor GTK and Qt desktops set) when it holds a positive number, else the
// X resource Xft.dpi over the 96 dpi the toolkit's sizes are made for.
// Either may be null. Kept within 1 to 4: below 1 the texts would not be
// legible, and no screen needs more than 4.
double DesktopScale(const char* gdkScale, const char* xftDpi);
