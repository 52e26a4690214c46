#pragma once
// The dialog family as chooser requests (titles, filters, suggested names).
#include "platform/os/desktop/DesktopServices.h"

#include <string>

namespace Platform::desktop {

constexpr const char* kPatchMimeType = "application/x-morvanta-patch";

enum class DialogKind {
    OpenImage, OpenHdr, OpenPatch, SavePatch, OpenExtensionPack, OpenDevice, SaveDevice,
    OpenModel, OpenVideo, OpenAudio, OpenMidi
};

os::FileDialogRequest DialogRequest(DialogKind kind, const std::string& suggestedName = {});
// `path` with "." + `extension` added when its file name has no extension.
std::string WithExtension(const std::string& path, const std::string& extension);
// The portal's chooser when one answers, else GTK's; "" on cancel. A saved
// name without an extension gets the request's extension.
std::string RunDialog(const os::FileDialogRequest& request);

} // namespace Platform::desktop
