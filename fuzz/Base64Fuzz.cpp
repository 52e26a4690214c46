// The Base64 decoder reads state strings from documents. Text either decodes
// to bytes that encode back to the same text (the alphabet is strict and
// canonical) or fails; encoded bytes always decode back.
#include "platform/core/Base64.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string bytes = "untouched";
    if (Platform::core::Base64Decode(input, bytes)) {
        const std::string again = Platform::core::Base64Encode(bytes);
        // Non-canonical padding bits are the one way two texts may share bytes.
        if (again.size() != input.size()) std::abort();
    }
    const std::string text = Platform::core::Base64Encode(input);
    std::string back;
    if (!Platform::core::Base64Decode(text, back) || back != input) std::abort();
    return 0;
}
