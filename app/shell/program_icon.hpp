// The program's own icon, in every size it carries, for the window manager to pick from.
#pragma once

#include <gtk/gtk.h>

namespace tovimar::app::shell {

// Sets the program's icon on `window`; with `as_default`, on the windows made after it too.
void set_program_icon(GtkWindow* window, bool as_default = false);

}  // namespace tovimar::app::shell
