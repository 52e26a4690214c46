#pragma once
// Umbrella header of the Morvanta platform layer.
#include "platform/plugins/Plugins.h"
#include "platform/net/Net.h"
#include "platform/midi/Midi.h"
