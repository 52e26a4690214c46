#include "platform/desktop/Desktop.h"

#include "platform/desktop/DialogTypes.h"
#include "platform/os/desktop/DesktopServices.h"

#include <cctype>

namespace Platform {
namespace desktop {

namespace {

os::FileFilter Patterns(const std::string& name, std::initializer_list<const char*> extensions,
                        std::initializer_list<const char*> mimeTypes = {}) {
    os::FileFilter f{name, {}, {}};
    // Choosers match globs case-sensitively: offer both spellings.
    for (const char* e : extensions) {
        std::string lower = std::string("*.") + e, upper = lower;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        f.patterns.push_back(lower);
        if (upper != lower) f.patterns.push_back(upper);
    }
    for (const char* m : mimeTypes) f.mimeTypes.push_back(m);
    return f;
}

} // namespace

os::FileDialogRequest DialogRequest(DialogKind kind, const std::string& suggestedName) {
    os::FileDialogRequest r;
    switch (kind) {
    case DialogKind::OpenImage:
        r.title = "Open image";
        r.filters = {Patterns("Images", {"png", "jpg", "jpeg", "tif", "tiff", "webp", "exr", "gif", "bmp", "tga", "psd", "hdr", "heic", "heif"},
                              {"image/*"})};
        break;
    case DialogKind::OpenHdr:
        r.title = "Open HDRI";
        r.filters = {Patterns("HDR images", {"hdr", "exr"})};
        break;
    case DialogKind::OpenPatch:
        // The patch type is its MIME type and the extension new patches are
        // saved with; "morvanta" files open too, also where no desktop knows the type.
        r.title = "Open patch";
        r.filters = {Patterns("Morvanta patches", {"mvt", "morvanta"}, {kPatchMimeType})};
        break;
    case DialogKind::SavePatch:
        r.save = true;
        r.title = "Save patch";
        r.suggestedName = suggestedName.empty() ? "Untitled.mvt" : suggestedName;
        r.filters = {Patterns("Morvanta patches", {"mvt"}, {kPatchMimeType})};
        break;
    case DialogKind::OpenExtensionPack:
        r.title = "Install extension pack";
        r.filters = {Patterns("Extension packs", {"mvtpack", "zip"})};
        break;
    case DialogKind::OpenDevice:
        r.title = "Open device";
        r.filters = {Patterns("Devices", {"field", "mvtdev"})};
        break;
    case DialogKind::SaveDevice:
        r.save = true;
        r.title = "Save device";
        r.suggestedName = suggestedName.empty() ? "Untitled.field" : suggestedName;
        r.filters = {Patterns("Devices", {"field", "mvtdev"})};
        break;
    case DialogKind::OpenModel:
        r.title = "Open 3D model";
        r.filters = {Patterns("3D models", {"obj", "ply", "stl", "off", "gltf", "glb", "dae", "fbx", "3ds"})};
        break;
    case DialogKind::OpenVideo:
        r.title = "Open video";
        r.filters = {Patterns("Movies", {"mov", "mp4", "m4v"}, {"video/*", "video/quicktime", "video/mp4"})};
        break;
    case DialogKind::OpenAudio:
        r.title = "Open audio";
        r.filters = {Patterns("Audio", {"mp3", "wav", "aif", "aiff", "m4a"},
                              {"audio/*", "audio/mpeg", "audio/x-wav", "audio/x-aiff", "audio/mp4"})};
        break;
    case DialogKind::OpenMidi:
        r.title = "Open MIDI file";
        r.filters = {Patterns("MIDI files", {"mid", "midi"})};
        break;
    }
    return r;
}

std::string RunDialog(const os::FileDialogRequest& request) {
    std::string path;
    // The portal shows the desktop's own chooser and works inside sandboxes;
    // GTK's chooser stands in where no portal answers.
    if (os::PortalChooseFile(request, path) != os::ChooserAnswer::Unavailable) return path;
    os::GtkChooseFile(request, path);
    return path;
}

} // namespace desktop

using desktop::DialogKind;
using desktop::DialogRequest;
using desktop::RunDialog;

std::string OpenImageDialog() { return RunDialog(DialogRequest(DialogKind::OpenImage)); }
std::string OpenHdrDialog() { return RunDialog(DialogRequest(DialogKind::OpenHdr)); }
std::string OpenPatchDialog() { return RunDialog(DialogRequest(DialogKind::OpenPatch)); }
std::string SavePatchDialog(const std::string& name) { return RunDialog(DialogRequest(DialogKind::SavePatch, name)); }
std::string OpenExtensionPackDialog() { return RunDialog(DialogRequest(DialogKind::OpenExtensionPack)); }
std::string OpenDeviceDialog() { return RunDialog(DialogRequest(DialogKind::OpenDevice)); }
std::string SaveDeviceDialog(const std::string& name) { return RunDialog(DialogRequest(DialogKind::SaveDevice, name)); }
std::string OpenModelDialog() { return RunDialog(DialogRequest(DialogKind::OpenModel)); }
std::string OpenVideoDialog() { return RunDialog(DialogRequest(DialogKind::OpenVideo)); }
std::string OpenAudioDialog() { return RunDialog(DialogRequest(DialogKind::OpenAudio)); }
std::string OpenMidiDialog() { return RunDialog(DialogRequest(DialogKind::OpenMidi)); }

std::string OpenFolderDialog(const char* title, const std::string& startFolder) {
    os::FileDialogRequest r;
    r.folders = true;
    r.title = title ? title : "";
    r.startFolder = startFolder;
    return RunDialog(r);
}

} // namespace Platform
