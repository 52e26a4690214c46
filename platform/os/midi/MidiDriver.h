#pragma once
// The table every MIDI backend implements, and what a backend may call back.
#include "platform/os/midi/MidiHost.h"

#include <memory>

namespace Platform::os {

// What a backend reports to its client.
class MidiDriverHost {
public:
    // A source came or went; runs the client's notification on the service thread.
    virtual void Post(int messageId) = 0;
    // One packet from a connected source; called on the backend's receive thread only.
    virtual void Deliver(const uint8_t* bytes, size_t length, uint32_t sourceContext) = 0;
    // Waits until the notifications posted so far have run.
    virtual void SyncNotifications() = 0;

protected:
    ~MidiDriverHost() = default;
};

class MidiDriver {
public:
    virtual ~MidiDriver() = default;
    virtual const char* Name() const = 0;
    virtual bool Open(const std::string& clientName, std::string& error) = 0;
    // Packets may be delivered from the moment this returns true.
    virtual bool OpenInput(const std::string& portName, std::string& error) = 0;
    // No packet is delivered once this returns.
    virtual void CloseInput() = 0;
    virtual std::vector<MidiSourceInfo> Sources() = 0;
    virtual bool Connect(uint32_t endpoint, uint32_t sourceContext) = 0;
    // Stops every thread of the backend; no Post or Deliver afterwards.
    virtual void Close() = 0;
};

std::unique_ptr<MidiDriver> MakeAlsaMidiDriver(MidiDriverHost& host);
std::unique_ptr<MidiDriver> MakeJackMidiDriver(MidiDriverHost& host);
std::unique_ptr<MidiDriver> MakeVirtualMidiDriver(MidiDriverHost& host);

} // namespace Platform::os
