// The Audio Unit row of the facade's format table.
#include "platform/audiounits/AUInternal.h"
#include "platform/plugins/PluginFormat.h"

namespace Platform {

// Binds the Audio Unit functions to the "au" format so that callers can reach them through one
// table. The entries are positional: their order has to match the fields of PluginFormatOps.
const PluginFormatOps kAUFormatOps = {
    "au",
    PluginAUCreate,
    PluginAUPoll,
    PluginAUConfigure,
    PluginAURender,
    PluginAUScheduleMIDIEvent,
    PluginAUParameterCount,
    PluginAUParameterInfo,
    PluginAUParameterInfoByAddress,
    PluginAUSetParameter,
    PluginAUGetParameter,
    PluginAUBeginLearn,
    PluginAUEndLearn,
    PluginAUPollLearned,
    PluginAUSaveState,
    PluginAURestoreState,
    PluginAUOpenEditor,
    PluginAUCloseEditor,
    PluginAUEditorIsOpen,
    PluginAUDetach,
    PluginAURelease,
};

} // namespace Platform
