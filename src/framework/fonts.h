#pragma once
// The page's own fonts handed to the toolkit, so that what GTK draws for the
// page (the open list of a select) shows scripts the system has no font for.
#include "framework/assets.h"

namespace tamsorin::fw {

// Before GTK starts (the toolkit reads the font list once). Writes the embedded fonts
// under "/fonts/" for Bengali (and without Latin letters) to
// the user's runtime folder and adds them to the process's font
// configuration; a font that cannot be written is left out.
void share_page_fonts(const AssetTable& assets);

}  // namespace tamsorin::fw
