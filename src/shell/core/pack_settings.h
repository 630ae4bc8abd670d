// The pack options of a drop, from the desktop program's settings.
#pragma once

#include "jobs/plan.h"
#include "shell/core/settings.h"

namespace pixcrate::shell {

// The output options, the memory level, the remembered password (an empty
// one is none), the png name of the current drop (none: the package id),
// and pixcrate.ini's recovery pngs and checks png (not the seal, which
// needs the seal password of the drop).
// The pngs go beside the first dropped item, written with the auto
// compression, as pxc writes them by default.
PackOptions packOptionsFrom(const Settings& settings);

}  // namespace pixcrate::shell
