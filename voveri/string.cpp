/*
 * Base64 and hexadecimal are converted in both directions with plain lookups and shifts, and no
 * state is kept between calls. The encoders accept any bytes, including zeros, and size their
 * output beforehand. The decoders map each character back through base64Value() or hexValue(),
 * where -1 marks a character outside the alphabet, and throw at the first problem, so a caller
 * never receives a partial result.
 */
#include "voveri/string.h"

#include <stdexcept>

#include "voveri/exception.h"

namespace Voveri {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";

// The inverse of kBase64Alphabet: the added 26 and 52 are the places where the lower-case letters
// and the digits begin in it, so both have to change together.
int base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64encode(const void* data, size_t length)
{
    // Unsigned bytes are needed here: a negative char would spread its sign bits over the
    // neighbouring groups when shifted.
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::string out;
    // Every started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4D616E, which gives 19, 22, 5 and 46, written as "TWFu".
        unsigned int v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte left over fills only two characters, the second completed with zero bits: "M"
    // becomes "TQ==".
    if (length - i == 1) {
        unsigned int v = in[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (length - i == 2) {
        // Two bytes left over fill three characters: "Ma" becomes "TWE=".
        unsigned int v = (in[i] << 16) | (in[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64encode(const std::string& data)
{
    return base64encode(data.data(), data.size());
}

std::string base64decode(const std::string& input, bool skipWhitespace)
{
    std::string stripped;
    // The pointer lets the input be used without a copy when nothing has to be stripped.
    const std::string* textp = &input;
    if (skipWhitespace) {
        stripped.reserve(input.size());
        for (char c : input)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                stripped += c;
        textp = &stripped;
    }
    const std::string& text = *textp;
    // This has to follow the stripping, as whitespace would upset the count. Empty text passes and
    // decodes to an empty string.
    if (text.size() % 4 != 0)
        VOVERI_THROW(std::invalid_argument("Base64 text length is not a multiple of 4"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            // Padding is accepted only as the third or fourth character of the last group. Its
            // value is set to 0 so the number built below is defined, and the count decides how
            // many bytes are kept.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)  // data after padding ("A=B=")
                VOVERI_THROW(std::invalid_argument("Base64 padding in the middle of the text"));
            v[j] = base64Value(c);
            if (v[j] < 0) {
                if (c == '=')
                    VOVERI_THROW(std::invalid_argument("Base64 padding in the middle of the text"));
                // With `skipWhitespace` the offset counts in the stripped text, not in the input.
                VOVERI_THROW(std::invalid_argument("Invalid character in Base64 text at offset " +
                                                   std::to_string(i + j)));
            }
        }
        // "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one padding character only 0x4D and
        // 0x61 are output.
        unsigned int n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2)
            out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string hexstringFromData(const void* data, size_t length)
{
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        // The high half comes first, so byte 0x4F becomes "4f". Unsigned input keeps both indexes
        // between 0 and 15.
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 15];
    }
    return out;
}

std::string hexstringFromData(const std::string& data)
{
    return hexstringFromData(data.data(), data.size());
}

std::string dataFromHexstring(const std::string& hex)
{
    if (hex.size() % 2 != 0)
        VOVERI_THROW(std::invalid_argument("Hex text has an odd length"));
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(static_cast<unsigned char>(hex[2 * i]));
        int lo = hexValue(static_cast<unsigned char>(hex[2 * i + 1]));
        // Both digits are looked up before the test, and the first bad one is named: "0g" reports
        // offset 1.
        if (hi < 0 || lo < 0)
            VOVERI_THROW(std::invalid_argument("Invalid character in hex text at offset " +
                                               std::to_string(hi < 0 ? 2 * i : 2 * i + 1)));
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

}  // namespace Voveri
