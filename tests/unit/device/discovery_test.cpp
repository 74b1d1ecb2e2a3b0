// Discovery: the USB identities, the time record's fields and which tty events concern the
// scanner.
#include <gtest/gtest.h>

#include <string>

#include "discovery_fakes.h"

using namespace velm::test;

// The vendor must match one of the two accepted texts exactly, either as given or in upper case.
// Product 8230 means Application mode and 8240 means Update mode. A vendor with trailing space, a
// zero-padded product or any other pair gives None, and an unsupported result has isBRX500 false
// even when the vendor is the BRX500 one.
TEST(UsbIdentity, VendorAndProductTable) {
    struct Case {
        std::string vendor, product;
        bool supported, brx;
        UsbMode mode;
    } cases[] = {
        {kTr, "8230", true, false, UsbMode::Application},
        {Upper(kTr), "8240", true, false, UsbMode::Update},
        {kBrx, "8240", true, true, UsbMode::Update},
        {Upper(kBrx), "8230", true, true, UsbMode::Application},
        {kBrx, "8231", false, false, UsbMode::None},
        {kTr, "08230", false, false, UsbMode::None},
        {kTr + " ", "8230", false, false, UsbMode::None},
        {"1d6b", "8230", false, false, UsbMode::None},
        {"", "", false, false, UsbMode::None},
    };
    // A mixed-case spelling is neither of the two accepted texts.
    std::string mixed = kBrx;
    // Upper-cases only the first letter of the vendor text, which makes a spelling that is neither
    // the original nor the all-capitals form.
    for (auto& c : mixed) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            break;
        }
    }
    // The check makes sense only if the vendor text has at least two lower-case letters: the first
    // one was changed (mixed != kBrx) and at least one was left (it differs from the upper-case
    // form). Otherwise the extra check below is skipped.
    const bool hasLetters = mixed != kBrx && Upper(kBrx) != mixed;
    for (const auto& c : cases) {
        const ScannerIdentity id = IdentifyUsbScanner(c.vendor, c.product);
        EXPECT_EQ(id.supported, c.supported) << c.vendor << "/" << c.product;
        EXPECT_EQ(id.isBRX500, c.brx) << c.vendor << "/" << c.product;
        EXPECT_EQ(id.mode, c.mode) << c.vendor << "/" << c.product;
    }
    if (hasLetters) {
        EXPECT_FALSE(IdentifyUsbScanner(mixed, "8230").supported) << mixed;
    }
}

TEST(RecordFields, FirmwareVersionAndStatusWord) {
    // The short version is the first four characters: "1.234" becomes "1.23", "12.3.4" becomes
    // "12.3.", and shorter texts come back unchanged.
    EXPECT_EQ(ShortFirmwareVersion("1.234"), "1.23");
    EXPECT_EQ(ShortFirmwareVersion("1.23"), "1.23");
    EXPECT_EQ(ShortFirmwareVersion("12.3.4"), "12.3.");
    EXPECT_EQ(ShortFirmwareVersion("7"), "7");
    EXPECT_EQ(ShortFirmwareVersion(""), "");

    unsigned long long v = 99;
    // 536870912 is 2^29, the value the test expects kTamperBit to have.
    EXPECT_TRUE(ParseStatusWord("536870912", v));
    EXPECT_EQ(v, kTamperBit);
    // The largest 64-bit value, 2^64 - 1, is accepted. One more, and any sign, space, hex prefix
    // or non-digit, is refused.
    EXPECT_TRUE(ParseStatusWord("18446744073709551615", v));
    for (const char* bad : {"", "-1", "12a", " 12", "0x10", "18446744073709551616", "+5"}) {
        v = 7;
        EXPECT_FALSE(ParseStatusWord(bad, v)) << bad;
        // On refusal the output keeps its earlier value of 7.
        EXPECT_EQ(v, 7u) << bad;
    }
}

// In these cases an "add" concerns the scanner whenever its identity is supported, whatever the
// link state. A "remove" concerns it only while connected, and only when the node is the link's
// portPath or is empty. A "change" never concerns it.
TEST(TtyEvents, WhichConcernTheScanner) {
    LinkState idle;
    LinkState connected;
    connected.connected = true;
    connected.portPath = "/dev/ttyACM0";
    struct Case {
        TtyEvent event;
        const LinkState& link;
        bool concerns;
    } cases[] = {
        {Event("add", "/dev/ttyACM0", true), idle, true},
        {Event("add", "/dev/ttyUSB0", false), idle, false},
        {Event("add", "/dev/ttyACM1", true), connected, true},
        {Event("remove", "/dev/ttyACM0", false), connected, true},
        {Event("remove", "", false), connected, true},
        {Event("remove", "/dev/ttyUSB0", false), connected, false},
        {Event("remove", "/dev/ttyACM0", false), idle, false},
        {Event("change", "/dev/ttyACM0", true), connected, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EventsConcernScanner({c.event}, c.link), c.concerns)
            << c.event.action << " " << c.event.devnode << (c.link.connected ? " (connected)" : "");
    }
    // A batch concerns the scanner if any one event in it does; an empty batch never does.
    EXPECT_TRUE(EventsConcernScanner({Event("add", "/dev/ttyUSB0", false), Event("add", "/dev/ttyACM0", true)}, idle));
    EXPECT_FALSE(EventsConcernScanner({}, connected));
}
