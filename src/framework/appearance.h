#pragma once
// The desktop's light or dark preference, read from the settings portal and
// handed to GTK, whose web views draw the page's dark scheme from it.

namespace tamsorin::fw {

// GTK thread, once GTK is up. Reads the preference now and follows its
// changes; without a portal (or with "no preference") GTK's own settings
// stay as they are.
void follow_color_scheme();

}  // namespace tamsorin::fw
