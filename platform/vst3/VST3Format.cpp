// The VST3 row of the facade's format table.
#include "platform/plugins/PluginFormat.h"
#include "platform/vst3/VST3.h"
#include "platform/vst3/VST3Internal.h"

namespace Platform {

// Filled by position, so the order must match the members of PluginFormatOps. Entries with the
// same signature, such as BeginLearn and EndLearn, could be swapped without a compile error.
// Release deletes the state that Detach still works on.
const PluginFormatOps kVST3FormatOps = {
    "vst3",
    PluginVST3CreateInstance,
    PluginVST3PollInstance,
    PluginVST3Configure,
    PluginVST3RenderBlock,
    PluginVST3ScheduleMIDIEvent,
    PluginVST3ParameterCount,
    PluginVST3ParameterInfo,
    PluginVST3ParameterInfoByAddress,
    PluginVST3SetParameter,
    PluginVST3GetParameter,
    PluginVST3BeginLearn,
    PluginVST3EndLearn,
    PluginVST3PollLearned,
    PluginVST3SaveState,
    PluginVST3RestoreState,
    PluginVST3OpenEditor,
    PluginVST3CloseEditor,
    PluginVST3EditorIsOpen,
    PluginVST3Detach,
    PluginVST3Release,
};

} // namespace Platform
