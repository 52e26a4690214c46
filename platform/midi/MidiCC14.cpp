// 14-bit controller pairing: controllers 0-31 carry the MSB, 32-63 the LSB.
#include "platform/midi/Midi.h"

namespace MidiCC14 {

uint64_t Tracker::PairKey(uint64_t device, int channel, int msbController) {
    return static_cast<uint64_t>(msbController) ^ (static_cast<uint64_t>(channel & 0x0F) << 8) ^
           (device * 1315423911ull);
}

std::pair<int, float> Tracker::OnCC(uint64_t device, int channel, int controller, int value, int64_t nowMs) {
    if (controller >= 0 && controller < 32) {
        Slot& slot = slots_[PairKey(device, channel, controller)];
        if (!slot.paired) {
            slot.msb = value;
            slot.msbTimeMs = nowMs;
            return {controller, value / 127.0f};
        }
        // The LSB of the old step means nothing for the new one: start at the
        // bottom of a rising step or the top of a falling one.
        if (value > slot.msb) slot.lsb = 0;
        else if (value < slot.msb) slot.lsb = 127;
        slot.msb = value;
        slot.msbTimeMs = nowMs;
        return {controller, (value * 128 + slot.lsb) / 16383.0f};
    }
    if (controller >= 32 && controller < 64) {
        auto it = slots_.find(PairKey(device, channel, controller - 32));
        if (it != slots_.end()) {
            Slot& slot = it->second;
            if (slot.paired || nowMs - slot.msbTimeMs <= 25) {
                slot.paired = true;
                slot.lsb = value;
                return {controller - 32, (slot.msb * 128 + value) / 16383.0f};
            }
        }
    }
    return {controller, value / 127.0f};
}

int Tracker::Resolve(uint64_t device, int channel, int controller) const {
    if (controller >= 32 && controller < 64) {
        auto it = slots_.find(PairKey(device, channel, controller - 32));
        if (it != slots_.end() && it->second.paired) return controller - 32;
    }
    return controller;
}

void Tracker::Clear() { slots_.clear(); }

} // namespace MidiCC14
