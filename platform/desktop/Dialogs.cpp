/*
 * Shows the application's file and folder choosers. Each public function for a file type names a
 * kind, DialogRequest turns it into a title, filters and save settings, and RunDialog shows it and
 * returns the path. The folder chooser fills in its request directly, as it needs no filters.
 * Nothing is kept between calls.
 */
#include "platform/desktop/Desktop.h"

#include "platform/desktop/DialogTypes.h"
#include "platform/os/desktop/DesktopServices.h"

#include <cctype>

namespace Platform {
namespace desktop {

namespace {

// Builds one filter from extensions given without their dot, so "mp4" becomes "*.[mM][pP]4". MIME
// types are passed on unchanged, beside the globs.
os::FileFilter Patterns(const std::string& name, std::initializer_list<const char*> extensions,
                        std::initializer_list<const char*> mimeTypes = {}) {
    os::FileFilter f{name, {}, {}};
    // Choosers match globs case-sensitively: every letter becomes a class of
    // both cases, so that "Show.Morvanta" is offered as well as "show.morvanta".
    for (const char* e : extensions) {
        std::string glob = "*.";
        for (const char* c = e; *c; ++c) {
            // isalpha, tolower and toupper are undefined for negative values, which a plain char
            // may hold.
            const auto u = static_cast<unsigned char>(*c);
            if (std::isalpha(u))
                glob += std::string("[") + static_cast<char>(std::tolower(u)) + static_cast<char>(std::toupper(u)) + "]";
            else
                glob += *c;
        }
        f.patterns.push_back(glob);
    }
    for (const char* m : mimeTypes) f.mimeTypes.push_back(m);
    return f;
}

} // namespace

// Fills in a fresh request for the kind. The suggested name matters to the two save kinds alone;
// the open kinds ignore it. A new kind needs its own case here, or its request comes back without
// title and filters.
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
        // Added by RunDialog when the typed name has no extension, so it has to match a pattern in
        // this request's filter and in the open dialog's.
        r.extension = "mvt";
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
        // A name typed without an extension becomes a "field" file, while one ending in "mvtdev"
        // keeps its ending.
        r.extension = "field";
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

std::string WithExtension(const std::string& path, const std::string& extension) {
    // An empty path means that nothing was chosen and must stay empty; adding an extension would
    // turn a cancel into a file name.
    if (path.empty() || extension.empty()) return path;
    // Looks at the last path component alone, so the dot in "/my.shows/intro" does not count as an
    // extension. Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // A name typed without a type ("myshow") gets the document's extension:
    // otherwise the file is saved under a name its own open dialog hides.
    // A leading dot marks a hidden file, not an extension.
    const size_t dot = name.find_last_of('.');
    // An extension needs a dot that is neither first nor last. "show.v2" is returned unchanged,
    // whatever the wanted extension, while ".show" becomes ".show.mvt" for a patch.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return path;
    // A trailing dot is reused: "show." becomes "show.mvt", not "show..mvt".
    return path + (name.empty() || name.back() != '.' ? "." : "") + extension;
}

// Only the answer Unavailable leads to the second chooser. After any other answer, a cancel
// included, the user is not asked again.
std::string RunDialog(const os::FileDialogRequest& request) {
    std::string path;
    // The portal shows the desktop's own chooser and works inside sandboxes;
    // GTK's chooser stands in where no portal answers.
    if (os::PortalChooseFile(request, path) == os::ChooserAnswer::Unavailable) os::GtkChooseFile(request, path);
    // Open requests return the path untouched, since it has to name the item that was picked.
    return request.save ? WithExtension(path, request.extension) : path;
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
    // A null title becomes an empty one, because a std::string must not be built from a null
    // pointer.
    r.title = title ? title : "";
    r.startFolder = startFolder;
    return RunDialog(r);
}

} // namespace Platform
