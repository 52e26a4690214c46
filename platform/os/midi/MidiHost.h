#pragma once
// The MIDI host service: one client with one input port that hears every
// source of the system. Packets arrive on the service's own receive thread
// with the context the source was connected with; source additions and
// removals are announced on a service thread (never on a real-time thread).
//
// Backends, tried in order when a client is created: the ALSA sequencer,
// JACK MIDI (never starting a server), and a virtual host with no hardware,
// whose sources tests create and drive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::os {

struct MidiClient;
struct MidiInputPort;

// Notification message ids, as the layer expects them.
enum : int { kMidiNotifyObjectAdded = 2, kMidiNotifyObjectRemoved = 3 };

using MidiNotifyProc = void (*)(int messageId, void* refCon);
// One packet: whole messages of one source, as received.
using MidiReadProc = void (*)(const uint8_t* bytes, size_t length, uint32_t sourceContext, void* refCon);

struct MidiSourceInfo {
    uint32_t endpoint = 0;     // backend reference of the source, non-zero
    bool hasUniqueId = false;  // uniqueId could be read
    int32_t uniqueId = 0;
    std::string displayName;   // empty when unavailable
    std::string name;          // empty when unavailable
};

// Backend order used by MidiClientCreate; names "alsa", "jack", "virtual".
// The default is all three in that order. Unknown names are ignored.
void MidiHostSetBackendOrder(const std::vector<std::string>& names);
std::vector<std::string> MidiHostBackendOrder();

// Creates the client on the first backend that can start. Null when none can,
// with every backend's reason in order ("jack: no JACK server running;
// virtual: ..."), or "no MIDI backend" when none was tried.
MidiClient* MidiClientCreate(const std::string& name, MidiNotifyProc notify, void* refCon, std::string& error);
// Stops the client's threads; no notification runs after it returns. Null is ignored.
void MidiClientDispose(MidiClient* client);
const char* MidiClientBackend(const MidiClient* client);
// The sources present now, in the backend's order.
std::vector<MidiSourceInfo> MidiClientSources(MidiClient* client);

MidiInputPort* MidiInputPortCreate(MidiClient* client, const std::string& name, MidiReadProc read, void* refCon,
                                   std::string& error);
// No packet is delivered after it returns. Null is ignored.
void MidiInputPortDispose(MidiInputPort* port);
// Connects a source; connecting an already connected source again is harmless.
bool MidiPortConnectSource(MidiInputPort* port, uint32_t endpoint, uint32_t sourceContext);

// ---- Virtual host (tests and machines without MIDI) -----------------------

// Adds a source; an empty name stands for a source whose names cannot be read.
// A uniqueId of 0 means the source has none. Returns its endpoint.
uint32_t VirtualMidiSourceAdd(const std::string& name, int32_t uniqueId = 0);
bool VirtualMidiSourceRemove(uint32_t endpoint);
// Sends one packet from a source to every virtual port that connected it.
bool VirtualMidiSend(uint32_t endpoint, const uint8_t* bytes, size_t length);
// Waits until every notification and packet posted so far has been handled.
void VirtualMidiSync();
// Makes the next virtual client creation or port creation fail.
void VirtualMidiFailNextClient();
void VirtualMidiFailNextPort();
// How many times virtual clients have listed the sources (each rescan lists them once).
int VirtualMidiSourceListings();

} // namespace Platform::os
