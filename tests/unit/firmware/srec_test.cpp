// S-record tokenizer, parser and two-pass file reader: every kind of line, the exact
// diagnostics, the image they fill, and round trips through a record builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "firmware/srec.h"
#include "firmware/srec_file.h"

namespace {

// One record line: "S" type, count, address (as wide as the type says), data, checksum.
std::string Record(unsigned type, uint32_t address, const std::vector<uint8_t>& data) {
    // typeToAddressBytes comes from srec.h and is indexed by the record type digit.
    const unsigned addressBytes = typeToAddressBytes[type];
    std::vector<uint8_t> body;
    // The count byte covers the address, the data and the one checksum byte.
    body.push_back(static_cast<uint8_t>(addressBytes + data.size() + 1));
    // The address is written big-endian, most significant byte first, using exactly the width the
    // type needs.
    for (unsigned i = addressBytes; i-- > 0;) body.push_back(static_cast<uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    // The checksum is the low byte of this sum over count, address and data, inverted. For S9 at
    // 0x1234, 03+12+34 sums to 0x49, so the checksum is 0xB6.
    for (uint8_t b : body) sum += b;
    char hex[3];
    std::string line = "S" + std::to_string(type);
    for (uint8_t b : body) {
        // "%02X" writes two upper-case digits; hex has room for those and the terminating NUL.
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", ~sum & 0xFF);
    return line + hex;
}

// The parser is released with srecDestroyParser whenever the ParserPtr leaves scope, including
// after a failed ASSERT.
struct ParserDeleter {
    void operator()(SrecParser* p) const { srecDestroyParser(p); }
};
using ParserPtr = std::unique_ptr<SrecParser, ParserDeleter>;

struct Output {
    bool accepted;
    std::string out, err;
};

// Capture starts before srecParse and is collected after it, so each Output holds only that one
// call's text.
Output ParseCaptured(SrecParser* parser, const std::string& line) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = srecParse(parser, line.c_str());
    return {ok, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// This is the message the cases expect for lines that fail tokenizing, before the record type is
// looked at.
const char* kParseFailed = "parseRecord failed to parse a line\n";

TEST(SrecParse, LinesAcceptedRejectedAndTheirDiagnostics) {
    struct Case {
        const char* name;
        std::string line;
        bool accepted;
        std::string out;  // standard output
        std::string err;  // standard error
    };
    const std::string data = Record(1, 0x1000, {1, 2, 3, 4});
    std::string lower = data;
    // The whole record is lower-cased and then the leading 'S' is restored, so only the hex digits
    // change case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower[0] = 'S';
    const std::vector<Case> cases = {
        {"header record", "S00600004844521B", true, "", ""},
        {"data record with CR LF", data + "\r\n", true, "", ""},
        {"lower-case hex digits", lower, true, "", ""},
        {"empty line", "", true, "", ""},
        {"bare line end", "\r\n", true, "", ""},
        {"comment", "//:updateGUI:1:125: 120 123 :", true, "", ""},
        {"start address S9", Record(9, 0x1234, {}), true, "", ""},
        {"start address S7", Record(7, 0x00050000, {}), true, "", ""},
        {"nine characters", "S10300FC0", false, "", kParseFailed},
        {"not a record", "X1130000AABBCCDD", false, "", kParseFailed},
        {"no byte count", "S1ZZ0000AABBCCDD", false, "", kParseFailed},
        {"count shorter than the address", "S1010000FE", false, "", kParseFailed},
        {"line shorter than its count", data.substr(0, data.size() - 4), false, "", kParseFailed},
        {"non-hex data", data.substr(0, 9) + "G" + data.substr(10), false, "", kParseFailed},
        {"garbage after the checksum", data + "XY", false, "", kParseFailed},
        {"S5 record", Record(5, 3, {}), false, "", "Unsupported SREC type 5\nFailed to process SREC type 5\n"},
        {"S4 record", "S4030000FC", false, "", "Unsupported SREC type 4\nFailed to process SREC type 4\n"},
        {"longer than any record", "S1" + std::string(600, '0'), false, "", kParseFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A parser with no image checks records without storing their data, so address ranges
        // cannot fail here.
        ParserPtr parser(srecCreateParser(nullptr, 0, 0));
        const Output o = ParseCaptured(parser.get(), c.line);
        EXPECT_EQ(o.accepted, c.accepted);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // Every refused line must leave a last-error text on the parser.
        if (!c.accepted) {
            EXPECT_NE(srecLastError(parser.get()), nullptr);
        }
    }
}

// A checksum mismatch is reported on standard output, not standard error. The written value comes
// first, then the computed one, in lower-case hex without padding.
TEST(SrecParse, ChecksumMismatchNamesWrittenThenComputedValue) {
    // S1, count 04, address 0000, one data byte 00: sum 4, checksum 0xFB.
    ParserPtr good(srecCreateParser(nullptr, 0, 0));
    EXPECT_TRUE(srecParse(good.get(), "S1040000" "00FB"));
    // The same record saying 0x0C.
    ParserPtr parser(srecCreateParser(nullptr, 0, 0));
    const Output o = ParseCaptured(parser.get(), "S1040000000C");
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.out, "Expected checksum=0xc, actual checksum=0xfb\n");
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(srecLastError(parser.get()), "checksum mismatch");
}

TEST(SrecParse, HeaderStartAddressAndOffsets) {
    ParserPtr parser(srecCreateParser(nullptr, 0, 0));
    // Before any S0 record the header is null, and no start or lowest address is available.
    char* none = srecGetHeader(parser.get());
    EXPECT_EQ(none, nullptr);
    uint32_t v = 0;
    EXPECT_FALSE(srecGetStartAddress(parser.get(), &v));
    EXPECT_FALSE(srecGetLowestAddress(parser.get(), &v));

    ASSERT_TRUE(srecParse(parser.get(), "S00600004844521B"));
    ASSERT_TRUE(srecParse(parser.get(), Record(3, 0x00050010, {1, 2}).c_str()));
    ASSERT_TRUE(srecParse(parser.get(), Record(2, 0x050000, {9}).c_str()));
    ASSERT_TRUE(srecParse(parser.get(), Record(7, 0x00050000, {}).c_str()));
    // The header comes back as a malloc'd string the caller must release with free.
    std::unique_ptr<char, decltype(&std::free)> header(srecGetHeader(parser.get()), std::free);
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(header.get(), "HDR");
    EXPECT_TRUE(srecGetStartAddress(parser.get(), &v));
    EXPECT_EQ(v, 0x00050000u);
    EXPECT_TRUE(srecGetLowestAddress(parser.get(), &v));
    // The S2 record at 0x050000 is lowest, and the two bytes of the S3 record at 0x00050010 end at
    // 0x00050011. Records of different address widths share one range.
    EXPECT_EQ(v, 0x00050000u);
    EXPECT_TRUE(srecGetHighestAddress(parser.get(), &v));
    EXPECT_EQ(v, 0x00050011u);
}

TEST(SrecParse, StoringParserKeepsDataInsideItsImage) {
    std::vector<uint8_t> image(16, 0xFF);
    // The image is 16 bytes based at 0x2000, so it covers 0x2000-0x200F and address 0x2004 lands
    // at index 4.
    ParserPtr parser(srecCreateParser(image.data(), static_cast<uint32_t>(image.size()), 0x2000));
    EXPECT_TRUE(srecParse(parser.get(), Record(1, 0x2004, {0xAA, 0xBB}).c_str()));
    EXPECT_EQ(image[4], 0xAA);
    EXPECT_EQ(image[5], 0xBB);

    Output below = ParseCaptured(parser.get(), Record(1, 0x1FFF, {1}));
    EXPECT_FALSE(below.accepted);
    EXPECT_EQ(below.err,
              "storeData failed, record address out of range.  address = 0x1fff  StartAddress = 0x2000\n"
              "Failed to process SREC type 1\n");
    // Three bytes at 0x200E would end at 0x2010, one past the image. The record is refused with
    // the length message.
    Output past = ParseCaptured(parser.get(), Record(1, 0x200E, {1, 2, 3}));
    EXPECT_FALSE(past.accepted);
    EXPECT_EQ(past.err, "storeData failed, record length out of range.  Length = 3\nFailed to process SREC type 1\n");
    // Index 14 stays 0xFF, so the range is checked before any byte of the record is written.
    EXPECT_EQ(image[14], 0xFF);  // nothing of the refused record was stored
}

TEST(SrecParse, RecordWithoutDataNamesNoAddressRange) {
    ParserPtr parser(srecCreateParser(nullptr, 0, 0));
    ASSERT_TRUE(srecParse(parser.get(), Record(1, 0x0000, {}).c_str()));
    ASSERT_TRUE(srecParse(parser.get(), Record(1, 0x0100, {1, 2}).c_str()));
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(srecGetLowestAddress(parser.get(), &low));
    ASSERT_TRUE(srecGetHighestAddress(parser.get(), &high));
    // The empty record at 0x0000 does not move the lowest address; only records carrying data
    // count.
    EXPECT_EQ(low, 0x100u);
    EXPECT_EQ(high, 0x101u);
}

TEST(SrecTokenize, RoundTripsEveryDataRecordType) {
    // A fixed seed keeps the random data, and so any failure, reproducible.
    std::mt19937 random(7);
    for (unsigned type : {1u, 2u, 3u}) {
        // The last length makes the count byte exactly 255 for each type: 255 minus the address
        // bytes minus the checksum byte.
        for (unsigned length : {0u, 1u, 16u, 32u, 250u, 255u - typeToAddressBytes[type] - 1}) {
            std::vector<uint8_t> data(length);
            for (auto& b : data) b = static_cast<uint8_t>(random());
            // Each address uses the full width of its type, so truncating a high byte would show.
            const uint32_t address = type == 1 ? 0xBEEF : type == 2 ? 0xABCDEF : 0x89ABCDEF;
            SCOPED_TRACE("S" + std::to_string(type) + " with " + std::to_string(length) + " bytes");
            SrecRecord r;
            const char* reason = nullptr;
            ASSERT_EQ(srecTokenize(Record(type, address, data).c_str(), &r, &reason), SREC_TOKEN_RECORD);
            EXPECT_EQ(r.type, type);
            EXPECT_EQ(r.address, address);
            EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.dataLength), data);
            EXPECT_EQ(r.checksum, r.computedChecksum);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// File reader

class SrecFile : public ::testing::Test {
protected:
    std::string Write(const std::string& text) {
        // Every call writes the same path, so each case overwrites the previous file.
        const std::string path = root.root() + "/image.srec";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    struct Read {
        bool ok;
        SrecReaderImage image;
        std::string err;
    };
    Read ReadFile(const std::string& path) {
        // The image starts as non-null garbage, so ExpectCleared can prove that a failed read
        // resets every field.
        Read r{false, {reinterpret_cast<uint8_t*>(1), 1, 1, 1}, ""};
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        r.ok = srecReadFile(path.c_str(), &r.image);
        // Standard output is captured only to keep it out of the test log, and is thrown away.
        testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        // images_ takes whatever data pointer came back and frees it with std::free when the
        // fixture ends.
        images_.emplace_back(r.image.data, std::free);
        return r;
    }
    static void ExpectCleared(const SrecReaderImage& image) {
        EXPECT_EQ(image.data, nullptr);
        EXPECT_EQ(image.size, 0u);
        EXPECT_EQ(image.lowestAddress, 0u);
        EXPECT_EQ(image.highestAddress, 0u);
    }

    TempInstallRoot root;

private:
    std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> images_;
};

TEST_F(SrecFile, TwoRecordsWithAGapBetweenThem) {
    std::vector<uint8_t> a(16), b(16);
    for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(i), b[i] = static_cast<uint8_t>(0xA0 + i);
    // The file mixes a rule line, blank lines, a comment, an S0 header, a CR LF and an S9 start
    // address; none of them may add data.
    const Read r = ReadFile(Write("//:updateGUI:1:125: 120 123 :\n\nS00600004844521B\n" + Record(1, 0x1000, a) +
                                  "\n\n// a comment\n" + Record(1, 0x1100, b) + "\r\n" + Record(9, 0x1000, {}) + "\n"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.image.lowestAddress, 0x1000u);
    EXPECT_EQ(r.image.highestAddress, 0x110Fu);
    // The span 0x1000-0x110F is 0x110 bytes, and the buffer is 256 bytes longer than that. The
    // loop below checks that those extra bytes are 0xFF too.
    EXPECT_EQ(r.image.size, 0x110Fu - 0x1000u + 257u);
    EXPECT_EQ(std::vector<uint8_t>(r.image.data, r.image.data + 16), a);
    // The gap between the two records, offsets 0x10 to 0xFF, must read 0xFF.
    for (uint32_t off = 0x10; off < 0x100; ++off) ASSERT_EQ(r.image.data[off], 0xFF) << off;
    EXPECT_EQ(std::vector<uint8_t>(r.image.data + 0x100, r.image.data + 0x110), b);
    for (uint32_t off = 0x110; off < r.image.size; ++off) ASSERT_EQ(r.image.data[off], 0xFF) << off;
}

TEST_F(SrecFile, FailuresLeaveNoImageAndSayWhere) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;  // expected on standard error, in order
    };
    std::string bad = Record(1, 0x1010, {1, 2, 3});
    // The last hex digit of the checksum is changed to a different digit, so the checksum no
    // longer matches.
    bad.back() = bad.back() == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"one data byte only", Record(1, 0x1000, {7}) + "\n", {"Failed to read srec address range\n"}},
        {"no data at all", "S00600004844521B\n", {"Failed to read srec address range\n"}},
        {"checksum error on line 3",
         Record(1, 0x1000, {1, 2}) + "\n\n" + bad + "\n",
         {":3: checksum mismatch\n", "on 1st pass\n", "Failed to read srec address range\n"}},
        {"S5 record on line 2",
         Record(1, 0x1000, {1, 2}) + "\n" + Record(5, 1, {}) + "\n",
         {"Unsupported SREC type 5\n", ":2: unsupported record type\n", "on 1st pass\n"}},
        {"sparse beyond the span limit",
         Record(3, 0x00000000, {1, 2}) + "\n" + Record(3, 0x7FFFFF00, {1, 2}) + "\n",
         {"is wider than", "Failed to read srec address range\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = ReadFile(Write(c.text));
        EXPECT_FALSE(r.ok);
        ExpectCleared(r.image);
        // Each expected line is searched for after the end of the previous match, so the lines
        // must appear in the given order.
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = r.err.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing \"" << line << "\" in:\n" << r.err;
            at = found + line.size();
        }
    }
    // A missing file fails with only the "Failed to open" line and a cleared image.
    const Read missing = ReadFile(root.root() + "/nothing.srec");
    EXPECT_FALSE(missing.ok);
    ExpectCleared(missing.image);
    EXPECT_EQ(missing.err, "Failed to open " + root.root() + "/nothing.srec\n");
}

// The optional third argument receives a short reason prefixed with the line number where one
// applies. A successful read sets it to "", even when it held text before.
TEST_F(SrecFile, ReasonsComeBackToTheCaller) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    std::string bad = Record(1, 0x1010, {1, 2, 3});
    bad.back() = bad.back() == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"checksum error on line 3", Record(1, 0x1000, {1, 2}) + "\n\n" + bad + "\n", "line 3: checksum mismatch"},
        {"S5 record on line 2", Record(1, 0x1000, {1, 2}) + "\n" + Record(5, 1, {}) + "\n",
         "line 2: unsupported record type"},
        {"no data at all", "S00600004844521B\n", "no data records"},
        {"sparse beyond the span limit", Record(3, 0x00000000, {1, 2}) + "\n" + Record(3, 0x7FFFFF00, {1, 2}) + "\n",
         "the address range is wider than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.text);
        SrecReaderImage image{nullptr, 0, 0, 0};
        std::string reason;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(srecReadFile(path.c_str(), &image, &reason));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ExpectCleared(image);
        EXPECT_EQ(reason, c.reason);
    }
    std::string reason = "left over";
    SrecReaderImage image{nullptr, 0, 0, 0};
    const std::string good = Write(Record(1, 0x1000, {1, 2, 3}) + "\n");
    ASSERT_TRUE(srecReadFile(good.c_str(), &image, &reason));
    // On success the caller owns image.data and releases it with std::free.
    std::free(image.data);
    EXPECT_EQ(reason, "");
}

TEST_F(SrecFile, LargeImageRoundTrip) {
    std::mt19937 random(11);
    // 600 KiB of random bytes are written as 32-byte S3 records from 0x00060000 and must read back
    // byte for byte.
    std::vector<uint8_t> image(600 * 1024);
    for (auto& b : image) b = static_cast<uint8_t>(random());
    std::string text = "//:updateGUI:1:125: 123 :\nS00600004844521B\n";
    // std::min keeps the final slice inside the vector if its size is not a multiple of 32.
    for (std::size_t off = 0; off < image.size(); off += 32)
        text += Record(3, 0x00060000 + static_cast<uint32_t>(off),
                       std::vector<uint8_t>(image.begin() + off, image.begin() + std::min(off + 32, image.size()))) +
                "\n";
    text += Record(7, 0x00060000, {}) + "\n";
    const Read r = ReadFile(Write(text));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.image.lowestAddress, 0x00060000u);
    EXPECT_EQ(r.image.highestAddress, 0x00060000u + image.size() - 1);
    EXPECT_EQ(std::vector<uint8_t>(r.image.data, r.image.data + image.size()), image);
}

}  // namespace
