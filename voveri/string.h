#pragma once
// Text forms of bytes: Base64 (RFC 4648 standard alphabet, "=" padding, no
// line breaks) and lower-case hexadecimal. Decoders reject malformed text
// with std::invalid_argument.

#include <cstddef>
#include <string>

namespace Voveri {

std::string base64encode(const void* data, size_t length);
std::string base64encode(const std::string& data);
/// Decodes padded Base64. Throws std::invalid_argument for a character
/// outside the alphabet, a length that is not a multiple of four, or padding
/// anywhere but at the end. With `skipWhitespace`, spaces and line breaks
/// (as in MIME text) are ignored first.
std::string base64decode(const std::string& text, bool skipWhitespace = false);

/// Two lower-case hex digits per byte.
std::string hexstringFromData(const void* data, size_t length);
std::string hexstringFromData(const std::string& data);
/// Accepts either letter case; throws std::invalid_argument for an odd
/// length or a character that is not a hex digit.
std::string dataFromHexstring(const std::string& hex);

}  // namespace Voveri
