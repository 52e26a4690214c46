#pragma once
// Umbrella header of the Morvanta platform layer.
#include "platform/plugins/Plugins.h"
#include "platform/net/Net.h"
#include "platform/midi/Midi.h"
#include "platform/video/Video.h"
#include "platform/vst3/VST3.h"
#include "platform/audiounits/PluginEditors.h"
