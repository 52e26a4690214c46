// The order in which MIDI backends are tried.
#include "platform/midi/Midi.h"
#include "platform/os/midi/MidiHost.h"

namespace Platform {

void MidiSetBackendOrder(const std::vector<std::string>& names) { os::MidiHostSetBackendOrder(names); }

} // namespace Platform
