#pragma once
// Umbrella header of the Morvanta platform layer.
#include "platform/plugins/Plugins.h"
#include "platform/net/Net.h"
#include "platform/midi/Midi.h"
#include "platform/video/Video.h"
#include "platform/vst3/VST3.h"
#include "platform/audiounits/PluginEditors.h"
#include "platform/text/Text.h"
#include "platform/desktop/Desktop.h"
#include "platform/camera/Camera.h"
#include "platform/import/Import.h"
#include "platform/audiounits/AudioUnits.h"
#include "platform/sharing/Sharing.h"
