// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/codec.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "foundation/str.h"
#include "foundation/trace.h"

namespace {

std::string take(char* s) {
    std::string r = s ? s : "<null>";
    if (s) mem_free(s);
    return r;
}

// Runs an in-place decoder on a heap copy of in.
std::string decoded(void (*fn)(char**), const char* in) {
    char* v = str_concat(in);
    fn(&v);
    return take(v);
}

TEST(Base64, Rfc4648Vectors) {
    struct {
        const char* plain;
        const char* enc;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(take(base64_encode(c.plain, strlen(c.plain), nullptr)), c.enc) << c.plain;
        size_t n = 99;
        EXPECT_EQ(take(base64_decode(c.enc, strlen(c.enc), nullptr, &n)), c.plain) << c.enc;
        EXPECT_EQ(n, strlen(c.plain));
    }
    // Length 0 takes the string length; abc gives four characters.
    EXPECT_EQ(take(base64_encode("abc", 0, nullptr)), "YWJj");
    // Unpadded final groups decode too.
    EXPECT_EQ(take(base64_decode("Zm8", 0, nullptr)), "fo");
    EXPECT_EQ(take(base64_decode("Zg", 0, nullptr)), "f");
}

TEST(Base64, BinaryRoundTripIntoCallerBuffers) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += char(i);
    char enc[400];
    ASSERT_EQ(base64_encode(bytes.data(), bytes.size(), enc), enc);
    EXPECT_EQ(strlen(enc), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(strspn(enc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), strlen(enc));
    char dec[300];
    size_t n = 0;
    ASSERT_EQ(base64_decode(enc, 0, dec, &n), dec);
    ASSERT_EQ(n, bytes.size());
    EXPECT_EQ(std::string(dec, n), bytes);
    EXPECT_EQ(dec[n], 0);
}

TEST(Base64, InvalidInputFails) {
    const char* bad[] = {
        "Zm9v\r\nYmFy",   // line break
        "Zm9vYmFyZ",      // length 4k+1
        "Zm9v YmFy",      // blank
        "Zm9v*mFy",       // outside the alphabet
        "Zm=v",           // padding inside the text
        "Z===",           // too much padding leaves a lone character
    };
    for (const char* b : bad) {
        EXPECT_EQ(base64_decode(b, 0, nullptr), nullptr) << b;
        char buf[32];
        EXPECT_EQ(base64_decode(b, 0, buf), nullptr) << b;
    }
}

TEST(Md5, Rfc1321Vectors) {
    struct {
        const char* in;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) EXPECT_EQ(take(md5_hex(c.in)), c.hex) << c.in;
    // 55 and 56 bytes straddle the padding's extra block.
    EXPECT_EQ(take(md5_hex(std::string(55, 'a').c_str())), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(take(md5_hex(std::string(56, 'a').c_str())), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(take(md5_hex(std::string(64, 'a').c_str())), "014842d480b571495a4a0363793f7367");
}

TEST(Url, EncodeAndDecode) {
    struct {
        const char* in;
        const char* enc;
    } enc[] = {
        {"a b", "a%20b"}, {"-_.~", "%2d%5f%2e%7e"},     {"\xe9\xff", "%e9%ff"},
        {"Az09", "Az09"}, {"a+b=c&d", "a%2bb%3dc%26d"},
    };
    for (auto& c : enc) {
        EXPECT_EQ(take(url_encode(c.in)), c.enc) << c.in;
        EXPECT_EQ(take(url_decode(c.enc)), c.in) << c.enc;
    }
    struct {
        const char* in;
        const char* dec;
    } dec[] = {
        {"a+b", "a b"},   {"%41%2B", "A+"},                           // an encoded plus stays a plus
        {"100%", "100%"},                                             // "%" without two hex digits is left
        {"%4", "%4"},     {"%zz%4g", "%zz%4g"}, {"a%00b", "a%00b"},   // a NUL would cut the text short
        {"", ""},
    };
    for (auto& c : dec) EXPECT_EQ(take(url_decode(c.in)), c.dec) << c.in;
}

TEST(HtmlText, DecodeTable) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#65;&#x42;", "AB"},
        {"&LT;b&Gt;", "<b>"},
        {"&quot;x&quot; &amp; y", "\"x\" & y"},
        {"a & b", "a & b"},                           // no ";" at all
        {"x &lt; y & z", "x < y & z"},                // trailing "&" without ";"
        {"&amp;lt;", "&lt;"},                         // one pass only
        {"&nbsp;&copy;", "&nbsp;&copy;"},             // unknown names stay
        {"&#0;&#256;&#x100;", "&#0;&#256;&#x100;"},   // low byte 0 gives nothing
        {"&#321;", "A"},                              // 321 & 0xff = 65
        {"&#65abc;", "A"},                            // number read up to the first non-digit
        {"&#X41;", "A"},
        {"&foo&lt;", "&foo<"},   // the walk goes on after the "&"
        {"plain", "plain"},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(decoded(HTMLText_decode, c.in), c.out) << c.in;
}

TEST(EscapeText, DecodeTable) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\\x41\\X62", "Ab"}, {"a\\65b", "aAb"}, {"\\00x", "\\00x"},   // value 0 is left
        {"\\n", "\\n"},                                                // not a number
        {"\\x", "\\x"},       {"\\x4", "\x04"},                        // short at the end of the text
        {"\\\\x41", "\\A"},   // the walk goes on after the first backslash
        {"none", "none"},
    };
    for (auto& c : cases) EXPECT_EQ(decoded(EscapeText_decode, c.in), c.out) << c.in;
}

TEST(XmlText, DecodeTable) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a&#xA;b", "a\nb"},  {"&LT;p&gt;", "<p>"}, {"&quot;&amp;&quot;", "\"&\""},
        {"&amp;lt;", "&lt;"},   // ampersand last, so nothing is decoded twice
        {"&apos;", "&apos;"},
    };
    for (auto& c : cases) EXPECT_EQ(decoded(xmlText_decode, c.in), c.out) << c.in;
}

TEST(ReplaceNulls, OnlyWithinLength) {
    char buf[] = {'a', 0, 'b', 0, 0, 'c'};
    replaceNulls(buf, 4);
    EXPECT_EQ(std::string(buf, 6), std::string("a\x7f"
                                               "b\x7f",
                                               4) +
                                       std::string("\0c", 2));
}

}   // namespace
