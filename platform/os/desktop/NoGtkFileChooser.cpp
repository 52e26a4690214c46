// Stands in for the GTK file chooser in a build without GTK: only the
// desktop portal's chooser can answer.
#include "platform/os/desktop/DesktopServices.h"

namespace Platform::os {

ChooserAnswer GtkChooseFile(const FileDialogRequest&, std::string& path) {
    path.clear();
    return ChooserAnswer::Unavailable;
}

} // namespace Platform::os
