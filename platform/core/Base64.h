#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#include <string>
#include <string_view>

namespace Platform::core {

std::string Base64Encode(std::string_view bytes);
// Strict: any character outside the alphabet (line breaks included), a bad
// length or misplaced padding fails.
bool Base64Decode(std::string_view text, std::string& bytes);

} // namespace Platform::core
