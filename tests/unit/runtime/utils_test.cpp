// Text, hex, Base64, time, file and certificate helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "IndiaTime.h"
#include "TempInstallRoot.h"
#include "service/VELM_Utils.h"

namespace {

// One const instance is shared by every test below, so each helper tested here must be callable on
// a const VELM_Utils.
const VELM_Utils utils;

// Reads the whole file as raw bytes, NULs included. A file that cannot be opened gives an empty
// vector, which the certificate tests assert against.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture files live under the source tree, so the tests do not depend on the working directory.
std::string DataPath(const std::string& name) {
    return std::string(VELM_SOURCE_DIR) + "/tests/unit/runtime/data/" + name;
}

// Trailing CR/LF from a file are dropped, and an odd length gets a leading '0', so "abc" becomes
// "0abc" and gives {0x0a, 0xbc}. std::stoul throws on a pair that is not hex.
std::vector<uint8_t> HexBytes(std::string hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    if (hex.size() % 2) hex.insert(hex.begin(), '0');
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The Base64 body of a PEM certificate file.
std::string PemBody(const std::string& path) {
    // Lines starting with "-----" (the BEGIN and END markers) are skipped, and the other lines are
    // joined without their line breaks.
    std::ifstream in(path);
    std::string line, body;
    while (std::getline(in, line))
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

}  // namespace

// Each trim gets its own copy of the input, so an in-place change by one cannot affect the others.
TEST(TextHelpers, Trims) {
    struct Case {
        std::string in, l, r, both;
    } cases[] = {
        {"", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"\r\nx\t", "x\t", "\r\nx", "x"},
        {"abc", "abc", "abc", "abc"},
    };
    for (const Case& c : cases) {
        std::string a = c.in, b = c.in, d = c.in;
        EXPECT_EQ(utils.ltrim(a), c.l) << "[" << c.in << "]";
        EXPECT_EQ(utils.rtrim(b), c.r) << "[" << c.in << "]";
        EXPECT_EQ(utils.trim(d), c.both) << "[" << c.in << "]";
        // trim must change its argument as well as return it.
        EXPECT_EQ(d, c.both) << "trim works in place";
    }
    // Only ASCII letters change case; the byte 0xe9 passes through as it is.
    EXPECT_EQ(utils.to_upper("capture\xe9 1a"), "CAPTURE\xe9 1A");
}

// Empty pieces between or after delimiters are kept ("a,b,," gives four), and empty text gives one
// empty piece. Only the last piece loses its surrounding blanks and line ends: " a , b , c " ends
// in "c", and an empty delimiter gives the whole text trimmed.
TEST(TextHelpers, Split) {
    struct Case {
        std::string text, delim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", ",", {""}},
        {"a", ",", {"a"}},
        {"a,b,,", ",", {"a", "b", "", ""}},
        {" a , b , c ", ",", {" a ", " b ", "c"}},
        {",", ",", {"", ""}},
        {"x|y", "|", {"x", "y"}},
        {"STATUS_OK,2026-01-01T10:00:00,42\r\n", ",", {"STATUS_OK", "2026-01-01T10:00:00", "42"}},
        {"a::b::c", "::", {"a", "b", "c"}},
        {" keep all ", "", {"keep all"}},
    };
    for (const Case& c : cases) EXPECT_EQ(utils.Split(c.text, c.delim), c.pieces) << "[" << c.text << "]";
}

// Every match is replaced and the result is then trimmed: "  x-y  " gives "x+y". An empty search
// text leaves the input untouched, blanks included.
TEST(TextHelpers, ReplaceString) {
    struct Case {
        std::string text, from, to, out;
    } cases[] = {
        {"Fri, 11 Dec 2026 10:00:00 GMT", "GMT", "", "Fri, 11 Dec 2026 10:00:00"},
        {"a-b-c", "-", "", "abc"},
        {"aaa", "a", "aa", "aaaaaa"},  // the search continues after the inserted text
        {"  x-y  ", "-", "+", "x+y"},
        {"no match ", "zz", "", "no match"},
        {"  untouched  ", "", "x", "  untouched  "},
    };
    for (const Case& c : cases) EXPECT_EQ(utils.ReplaceString(c.text, c.from, c.to), c.out) << "[" << c.text << "]";
}

// Hex output has at least two digits, and negative values print as 32-bit two's complement, so
// -256 gives "ffffff00".
TEST(NumberHelpers, IntToText) {
    struct Case {
        int v;
        const char* dec;
        const char* hex;
    } cases[] = {
        {0, "0", "00"},        {5, "5", "05"},          {255, "255", "ff"},
        {4096, "4096", "1000"}, {-1, "-1", "ffffffff"}, {-256, "-256", "ffffff00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils.IntToString(c.v), c.dec);
        EXPECT_EQ(utils.IntToHexString(c.v), c.hex);
    }
}

// Digits are accepted in either case. MallocBuffer takes ownership of the returned buffer.
TEST(NumberHelpers, HexStringToByteArray) {
    velm::MallocBuffer b(utils.HexStringToByteArray("00aBfF7e"));
    ASSERT_TRUE(b);
    const uint8_t want[] = {0x00, 0xab, 0xff, 0x7e};
    EXPECT_EQ(0, std::memcmp(b.get(), want, sizeof want));

    velm::MallocBuffer empty(utils.HexStringToByteArray(""));
    EXPECT_TRUE(empty) << "an empty text still gives a buffer";

    // Odd lengths ("1", "abc"), non-hex digits and a leading blank must each throw
    // std::invalid_argument rather than return a buffer.
    for (const char* bad : {"0g", "zz00", "1", "abc", " 1"})
        EXPECT_THROW(velm::MallocBuffer(utils.HexStringToByteArray(bad)), std::invalid_argument) << bad;
}

// The vectors cover inputs of 1, 2, 3 and 6 bytes, so two pads, one pad and no padding are all
// checked.
TEST(Base64, KnownVectorsAndRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(utils.ConvertToBase64(reinterpret_cast<const uint8_t*>(v.first.data()), v.first.size()), v.second);
        uint8_t out[16];
        // The decoder returns the number of bytes it wrote.
        ASSERT_EQ(utils.ConvertFromBase64(v.second, out, sizeof out), static_cast<int>(v.first.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), v.first.size()), v.first);
    }
    EXPECT_EQ(utils.ConvertToBase64(nullptr, 0), "");

    std::vector<uint8_t> all(300);
    // i * 7 truncated to a byte gives 300 varied bytes, which encode to 400 characters with no
    // line breaks.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
    const std::string text = utils.ConvertToBase64(all.data(), all.size());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "no line breaks";
    std::vector<uint8_t> back(400);
    // A capacity of 400 is more than the 300 bytes needed. The leading blanks and the trailing
    // CRLF must be ignored.
    ASSERT_EQ(utils.ConvertFromBase64("  " + text + "\r\n", back.data(), back.size()), 300) << "input is trimmed";
    EXPECT_TRUE(std::equal(all.begin(), all.end(), back.begin()));
}

// Capacity exactly equal to the decoded size succeeds and leaves the next byte alone. One byte
// less returns 0 and writes nothing. Invalid text, blank text and a null buffer also give 0.
TEST(Base64, DecodeNeverWritesPastCapacity) {
    const std::string text = "Zm9vYmFy";  // 6 bytes
    uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(utils.ConvertFromBase64(text, buf, 6), 6);
    EXPECT_EQ(buf[6], 0xAA);

    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(utils.ConvertFromBase64(text, buf, 5), 0) << "too small: failure";
    for (uint8_t b : buf) EXPECT_EQ(b, 0xAA) << "nothing written on failure";

    EXPECT_EQ(utils.ConvertFromBase64("not*base64", buf, sizeof buf), 0);
    EXPECT_EQ(utils.ConvertFromBase64("   ", buf, sizeof buf), 0);
    EXPECT_EQ(utils.ConvertFromBase64("Zg==", nullptr, 0), 0);
}

// The expected numbers assume local time is India's, UTC+5:30. With false, the text is read as
// local time: 1767303245 is 2026-01-01 21:34:05 UTC. With true, it is read as UTC, which is 19800
// seconds (5 h 30 min) later.
TEST(TimeHelpers, GetTimeFromString) {
    velm::test::IndiaTime ist;
    time_t plain = 0, shifted = 0;
    ASSERT_TRUE(utils.GetTimeFromString("2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", false, plain));
    EXPECT_EQ(plain, 1767303245);
    ASSERT_TRUE(utils.GetTimeFromString("2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", true, shifted));
    EXPECT_EQ(shifted - plain, 19800);

    time_t gmt = 0;
    // The surrounding blanks are trimmed, and the " GMT" that the format does not cover is
    // ignored. The text is still read as local time, so it equals plain.
    ASSERT_TRUE(utils.GetTimeFromString(" Fri, 02 Jan 2026 03:04:05 GMT ", "%a, %d %b %Y %H:%M:%S", false, gmt));
    EXPECT_EQ(gmt, plain);

    // Fields the text does not supply stay zero (day 0 is the last day of the month before).
    time_t partial = 0;
    ASSERT_TRUE(utils.GetTimeFromString("2026-03", "%Y-%m-%d %H:%M:%S", false, partial));
    // 1772303400 is 2026-03-01 00:00 in India. Day 0 moves back one day to 2026-02-28.
    EXPECT_EQ(partial, 1772303400 - 86400);

    // Formatting uses local time, so the plain value prints back as the text it came from.
    EXPECT_EQ(utils.GetStringFromTime(1767303245, "%Y-%m-%d %H:%M:%S"), "2026-01-02 03:04:05");
    EXPECT_EQ(utils.GetCurrentTime("%Y").size(), 4u);
    EXPECT_EQ(utils.GetStringFromTime(0, std::string(100, 'x')), "") << "longer than 79 characters";
}

// Each run writes into a fresh TempInstallRoot directory. A missing file reads as "".
TEST(FileHelpers, ReadWriteExists) {
    TempInstallRoot root;
    const std::string path = root.root() + "/data.bin";
    EXPECT_FALSE(utils.DoesFileExists(path));
    EXPECT_EQ(utils.ReadDataFromFile(path), "");

    const uint8_t bytes[] = {'a', 'b', 0, 'c'};
    ASSERT_TRUE(utils.WriteDataToFile(path, bytes, sizeof bytes));
    EXPECT_TRUE(utils.DoesFileExists(path));
    EXPECT_EQ(ReadBytes(path).size(), 4u);
    // All four bytes reach the disk, but reading back as text stops at the NUL.
    EXPECT_EQ(utils.ReadDataFromFile(path), "ab") << "text ends at the first NUL";

    const uint8_t shorter[] = {'z'};
    ASSERT_TRUE(utils.WriteDataToFile(path, shorter, 1));
    EXPECT_EQ(utils.ReadDataFromFile(path), "z") << "the file is truncated";

    // 20000 bytes check that a large file is read back whole.
    std::string big(20000, 'q');
    ASSERT_TRUE(utils.WriteDataToFile(path, reinterpret_cast<const uint8_t*>(big.data()), big.size()));
    EXPECT_EQ(utils.ReadDataFromFile(path), big);

    // A missing parent directory makes the write fail instead of creating it.
    EXPECT_FALSE(utils.WriteDataToFile(root.root() + "/missing/dir/file", bytes, 1));
}

// The expiry comes back as YYYYMMDD in local time, and the first row crosses midnight because of
// that. Junk and null input give "".
TEST(CertificateHelpers, Expiry) {
    velm::test::IndiaTime ist;
    struct Case {
        const char* file;
        const char* ci;
    } cases[] = {
        {"late_expiry_rsa2048.der", "20310401"},  // 20:00 UTC is already the next day in India
        {"ec_p256.der", "20310401"},
        {"rsa1024_e3.der", "20991231"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> der = ReadBytes(DataPath(c.file));
        ASSERT_FALSE(der.empty()) << c.file;
        EXPECT_EQ(utils.ReadCertificateExpiry(der.data(), der.size()), c.ci) << c.file;
    }
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(utils.ReadCertificateExpiry(junk, sizeof junk), "");
    EXPECT_EQ(utils.ReadCertificateExpiry(nullptr, 0), "");
}

// The record holds three date bytes: the last digit of year minus 1900, the month counted from
// zero, and the day. A zero byte follows, then a 3-byte exponent and a 256-byte modulus. For
// example, the UTC date 2031-03-31 gives 1, 2, 31.
TEST(CertificateHelpers, PublicKeyRecord) {
    struct Case {
        const char* file;
        uint8_t year, month, day;
        uint8_t exp[3];
        const char* modulusFile;  // null: key fields zero
    } cases[] = {
        // 2031 - 1900 = "131" -> "1"; month and day of the UTC not-after date.
        {"late_expiry_rsa2048.der", 1, 2, 31, {0x01, 0x00, 0x01}, "late_expiry_rsa2048.modulus.hex"},
        {"rsa1024_e3.der", 9, 11, 31, {0x00, 0x00, 0x03}, "rsa1024_e3.modulus.hex"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> der = ReadBytes(DataPath(c.file));
        velm::MallocBuffer rec(utils.ReadCertificatePublicKeyData(der.data(), der.size()));
        ASSERT_TRUE(rec) << c.file;
        const uint8_t* r = rec.get();
        EXPECT_EQ(r[0], c.year) << c.file;
        EXPECT_EQ(r[1], c.month) << c.file;
        EXPECT_EQ(r[2], c.day) << c.file;
        EXPECT_EQ(r[3], 0) << c.file;
        EXPECT_EQ(0, std::memcmp(r + 4, c.exp, 3)) << c.file;
        // The expected modulus is kept as hex text beside each certificate; HexBytes strips its
        // line end.
        std::vector<uint8_t> mod = HexBytes(utils.ReadDataFromFile(DataPath(c.modulusFile)));
        ASSERT_LE(mod.size(), 256u);
        std::vector<uint8_t> want(256 - mod.size(), 0);
        want.insert(want.end(), mod.begin(), mod.end());
        // Bytes 7 to 262 hold the modulus padded with leading zeros, so a 1024-bit key has 128
        // zero bytes and then its 128 modulus bytes.
        EXPECT_EQ(std::vector<uint8_t>(r + 7, r + 263), want) << c.file << ": modulus right-aligned";
    }

    // Not RSA, or a modulus longer than 256 bytes, or no certificate: the key fields stay zero.
    for (const char* file : {"ec_p256.der", "rsa4096.der", "make_certs.py"}) {
        // Only bytes 4 to 262 are checked, so the date bytes may be set even when there is no
        // usable key.
        std::vector<uint8_t> der = ReadBytes(DataPath(file));
        velm::MallocBuffer rec(utils.ReadCertificatePublicKeyData(der.data(), der.size()));
        ASSERT_TRUE(rec) << file;
        EXPECT_EQ(std::vector<uint8_t>(rec.get() + 4, rec.get() + 263), std::vector<uint8_t>(259, 0)) << file;
    }
}

// The key a capture encrypts to: refused with the cause for anything but an unexpired RSA
// certificate of at most 2048 bits, never an all-zero key block.
TEST(CertificateHelpers, UsableUidaiKey) {
    // The staging certificate is decoded into a 4096-byte buffer and shrunk to the decoded size. A
    // failed decode leaves it empty, and reading notAfter then fails.
    const std::string stage = PemBody(std::string(VELM_SOURCE_DIR) + "/sim/keys/uidai_stage_test.crt");
    auto b64 = [](const std::vector<uint8_t>& der) { return utils.ConvertToBase64(der.data(), der.size()); };
    std::vector<uint8_t> der(4096);
    der.resize(static_cast<size_t>(utils.ConvertFromBase64(stage, der.data(), der.size())));
    time_t notAfter = 0;
    ASSERT_TRUE(velm::ReadCertificateNotAfter(der.data(), der.size(), notAfter));
    // The first half of the DER, used as a truncated certificate.
    std::vector<uint8_t> cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    struct Row {
        const char* what;
        std::string base64;
        time_t now;
        const char* cause;  // nullptr: usable
        size_t modulusBytes;
    };
    // The rows bracket notAfter: at notAfter itself the key is still usable, and one second later
    // it is expired. The modulus length is 256 bytes for a 2048-bit key and 128 for a 1024-bit
    // key; a 4096-bit key is refused.
    const std::vector<Row> rows = {
        {"the staging test certificate", stage, notAfter - 1, nullptr, 256},
        {"in its last second", stage, notAfter, nullptr, 256},
        {"expired", stage, notAfter + 1, "expired on", 0},
        {"empty", "", 0, "no certificate", 0},
        {"blank", "  \n", 0, "no certificate", 0},
        {"not Base64", "this is not base64!", 0, "not Base64", 0},
        {"decodes, but is no certificate", "AAECAwQF", 0, "does not parse", 0},
        {"half a certificate", b64(cut), 0, "does not parse", 0},
        {"an EC key", b64(ReadBytes(DataPath("ec_p256.der"))), 0, "no RSA key", 0},
        {"a 4096-bit key", b64(ReadBytes(DataPath("rsa4096.der"))), 0, "no RSA key", 0},
        {"a 1024-bit key", b64(ReadBytes(DataPath("rsa1024_e3.der"))), 0, nullptr, 128},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Failures are matched by a fragment of their message. Usable keys must give a 260-byte
        // block identical to ReadCertificatePublicKeyDataEx's, and never all zeros.
        const velm::Expected<velm::UidaiKey> key = utils.ReadUsableUidaiKey(r.base64, r.now);
        if (r.cause != nullptr) {
            ASSERT_FALSE(key.has_value());
            EXPECT_NE(key.error().message().find(r.cause), std::string::npos) << key.error().message();
            continue;
        }
        ASSERT_TRUE(key.has_value()) << key.error().message();
        EXPECT_EQ(key->modulusBytes, r.modulusBytes);
        ASSERT_EQ(key->block.size(), 260u);
        // The same block as the unchecked reader gives.
        velm::MallocBuffer rec(utils.ReadCertificatePublicKeyDataEx(r.base64));
        ASSERT_TRUE(rec);
        EXPECT_EQ(key->block, std::vector<uint8_t>(rec.get(), rec.get() + 260));
        EXPECT_NE(key->block, std::vector<uint8_t>(260, 0));
    }
}

// This shorter record has a zero byte first, the exponent in bytes 1 to 3 and the modulus in bytes
// 4 to 259, with no date.
TEST(CertificateHelpers, ShortPublicKeyRecordFromBase64) {
    const std::string b64 = PemBody(std::string(VELM_SOURCE_DIR) + "/sim/keys/uidai_stage_test.crt");
    ASSERT_GT(b64.size(), 100u);
    velm::MallocBuffer rec(utils.ReadCertificatePublicKeyDataEx(b64));
    ASSERT_TRUE(rec);
    const uint8_t* r = rec.get();
    EXPECT_EQ(r[0], 0);
    const uint8_t exp[] = {0x01, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(r + 1, exp, 3));
    // The high bit of the first modulus byte shows that a 2048-bit key uses the full width with no
    // zero padding.
    EXPECT_EQ(r[4] & 0x80, 0x80) << "a 2048-bit modulus fills all 256 bytes";

    // Same key as the DER record of the same certificate, shifted by the record layout.
    std::vector<uint8_t> der(4096);
    int n = utils.ConvertFromBase64(b64, der.data(), der.size());
    ASSERT_GT(n, 0);
    velm::MallocBuffer longRec(utils.ReadCertificatePublicKeyData(der.data(), static_cast<size_t>(n)));
    // The key bytes of the longer record start three bytes later. Its year byte is 6 because 2036
    // minus 1900 is 136.
    EXPECT_EQ(0, std::memcmp(longRec.get() + 4, r + 1, 259));
    EXPECT_EQ(longRec.get()[0], 6) << "2036 -> \"136\" -> 6";

    // Text that is not Base64, and empty text, give a null pointer. Base64 that is no certificate
    // gives a 260-byte all-zero record instead.
    EXPECT_EQ(utils.ReadCertificatePublicKeyDataEx("this is not base64!"), nullptr);
    EXPECT_EQ(utils.ReadCertificatePublicKeyDataEx(""), nullptr);
    velm::MallocBuffer junk(utils.ReadCertificatePublicKeyDataEx("AAECAwQF"));
    ASSERT_TRUE(junk) << "decodes, but is no certificate: zero record";
    EXPECT_EQ(std::vector<uint8_t>(junk.get(), junk.get() + 260), std::vector<uint8_t>(260, 0));
}
