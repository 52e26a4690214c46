#pragma once
// Units of the application's own for the "au" format. A unit registered here
// (three four-character codes, names, and an instantiator that makes it) is
// listed by EnumerateAudioUnits after the built-in ones and runs through the
// same Plugin* calls: creation, prepare, render, MIDI, parameters, state and
// the generic editor. Types offered to hosts: kAudioUnitTypeEffect,
// kAudioUnitTypeMusicEffect (an effect that also takes MIDI) and
// kAudioUnitTypeInstrument.
//
// A unit derives from Unit: it declares its buses in the constructor, its
// parameters in `tree_`, allocates what rendering needs in OnAllocate (main
// thread) and returns a RenderBlock whose function runs on the audio thread
// without locks or allocations. Output buffers may arrive without memory
// (data null): the unit then points them at memory of its own.
#include "platform/os/components/Components.h"

namespace Platform {

using os::AudioBuffer;
using os::AudioBufferList;
using os::BusScope;
using os::ComponentDescription;
using os::ComponentError;
using os::FourCC;
using os::InputSupplier;
using os::InstantiateCompletion;
using os::Instantiator;
using os::MidiBlock;
using os::Parameter;
using os::ParameterTree;
using os::PropertyValue;
using os::RegisterComponent;
using os::RenderBlock;
using os::StreamFormat;
using os::Unit;
using os::UnregisterComponent;
using os::ViewController;

constexpr uint32_t kAudioUnitTypeEffect = FourCC("aufx");
constexpr uint32_t kAudioUnitTypeMusicEffect = FourCC("aumf");
constexpr uint32_t kAudioUnitTypeInstrument = FourCC("aumu");

} // namespace Platform
