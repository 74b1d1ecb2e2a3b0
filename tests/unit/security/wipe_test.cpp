// The wiping helpers: a wiped text or buffer holds only zeros where its contents were, short
// texts (kept inside the string object) included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/MbedtlsCompat.h"

namespace {

TEST(Wipe, TextsOfEveryLength) {
    for (size_t length : {size_t(0), size_t(6), size_t(15), size_t(16), size_t(100), size_t(5000)}) {
        SCOPED_TRACE(length);
        std::string text(length, 'S');
        text.reserve(length + 7);
        const size_t capacity = text.capacity();
        const char* buffer = text.data();  // still the text's own after the wipe: read back
        velm::security::Wipe(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.capacity(), capacity) << "wiped in place, not given back unwiped";
        ASSERT_EQ(text.data(), buffer);
        EXPECT_EQ(std::string(buffer, length), std::string(length, '\0'));
    }
}

TEST(Wipe, BuffersAndSecretTypes) {
    std::vector<uint8_t> code(16, 0xC3);
    const uint8_t* p = code.data();
    velm::security::Wipe(code);
    EXPECT_TRUE(code.empty());
    EXPECT_EQ(code.data(), p) << "the buffer is kept, so its bytes can be read back";
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0) << i;

    uint8_t raw[32];
    for (uint8_t& b : raw) b = 0x5A;
    velm::security::Wipe(raw, sizeof raw);
    for (uint8_t b : raw) EXPECT_EQ(b, 0);
    velm::security::Wipe(nullptr, 10);  // nothing to wipe, nothing happens
    {
        const velm::security::ScopedWipe wipe(raw, sizeof raw);
        for (uint8_t& b : raw) b = 0x77;
    }
    for (uint8_t b : raw) EXPECT_EQ(b, 0) << "wiped at the end of the scope";

    // The secret types grow like their ordinary counterparts.
    velm::security::SecretString s("START,");
    for (int i = 0; i < 100; ++i) s += "123456";
    EXPECT_EQ(s.size(), 606u);
    EXPECT_EQ(s.substr(0, 12), "START,123456");
    velm::security::SecretBytes b(3, 7);
    b.insert(b.end(), 1000, 9);
    EXPECT_EQ(b.size(), 1003u);
    EXPECT_EQ(b[2], 7);
    EXPECT_EQ(b[1002], 9);
}

}  // namespace
