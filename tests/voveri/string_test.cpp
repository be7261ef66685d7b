// Base64 and hexadecimal text of bytes.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "voveri/string.h"

using namespace Voveri;

namespace {

TEST(Base64, EncodesTheStandardVectorsAndRoundTrips)
{
    // RFC 4648 section 10.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(v.second, base64encode(v.first)) << v.first;
        EXPECT_EQ(v.first, base64decode(v.second)) << v.second;
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (size_t n = 0; n <= all.size(); n += 37)
        EXPECT_EQ(all.substr(0, n), base64decode(base64encode(all.substr(0, n))));
    EXPECT_EQ("Zm9vYmFy", base64encode("foobar", 6));
}

TEST(Base64, RejectsMalformedText)
{
    const char* bad[] = {
        "Zg=",       // length not a multiple of four
        "Zg",        // padding missing
        "Z===",      // too much padding
        "====",      // nothing but padding
        "Zg=a",      // data after padding
        "Zg==Zg==",  // padding in the middle
        "Zm9v!A==",  // outside the alphabet
        "Zm9v\nYg==",  // line break (only skipped on request)
        "Zm9-",      // URL-safe alphabet is not the standard one
    };
    for (const char* text : bad)
        EXPECT_THROW(base64decode(text), std::invalid_argument) << text;
    EXPECT_EQ("foob", base64decode("Zm9v\r\nYg==\n", true));
}

TEST(Hex, LowerCaseTextAndStrictDecoding)
{
    EXPECT_EQ("", hexstringFromData(""));
    EXPECT_EQ("00ff10ab", hexstringFromData(std::string("\x00\xff\x10\xab", 4)));
    EXPECT_EQ(std::string("\x00\xff\x10\xab", 4), dataFromHexstring("00FF10ab"));
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(all, dataFromHexstring(hexstringFromData(all)));
    for (const char* text : {"0", "abc", "0g", "zz", " 0"})
        EXPECT_THROW(dataFromHexstring(text), std::invalid_argument) << text;
}

}  // namespace
