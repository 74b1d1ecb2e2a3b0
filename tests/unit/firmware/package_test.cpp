// The firmware package as data: file roles, key block and HMACs, version record, the upgrade
// rule and its decision in both firmwares, the scanner's version in both firmwares, the
// secret request and the secret block; and the validation of unpacked files on disk.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "TempInstallRoot.h"
#include "device/Device_Comm_Mgmt.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/VELM_FW_Upgrade.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

namespace fw = velm::firmware;

namespace {

// Each case classifies the names for one model and compares the three roles it finds. The ".zip"
// is given no role. When two names share a role, the later one is kept. In "velmtr460l1.bin.eupk"
// the ".bin" marker is matched before ".eupk", so the name becomes the key file. Names with
// another model's prefix, such as the ".ver" record, are skipped.
TEST(PackageRoles, ClassifiesByPrefixAndMarkerLastOneWins) {
    // The expected triple is written as key file, EUPK file, image file, matching the three fields
    // compared below.
    struct Case {
        const char* name;
        bool brx;
        std::vector<std::string> names;
        fw::PackageFiles want;
    };
    const std::vector<Case> cases = {
        {"one package",
         false,
         {"velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec", "velmtr460l1_125.zip"},
         {"velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec"}},
        {"other model's files ignored",
         false,
         {"velmbrx500l1_1.bin", "velmtr460l1_1.eupk", "FirmwareTR460.ver"},
         {"", "velmtr460l1_1.eupk", ""}},
        {"later entry replaces an earlier one",
         true,
         {"velmbrx500l1_1.bin", "velmbrx500l1_2.bin", "velmbrx500l1_2.ssrec"},
         {"velmbrx500l1_2.bin", "", "velmbrx500l1_2.ssrec"}},
        {".bin is tested first", false, {"velmtr460l1.bin.eupk"}, {"velmtr460l1.bin.eupk", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ModelFor(true) selects the BRX500 naming, as the "velmbrx500" cases show, and
        // ModelFor(false) selects the TR460 naming.
        const fw::PackageFiles got = fw::ClassifyPackageFiles(c.names, fw::ModelFor(c.brx));
        EXPECT_EQ(got.keyFile, c.want.keyFile);
        EXPECT_EQ(got.eupkFile, c.want.eupkFile);
        EXPECT_EQ(got.imageFile, c.want.imageFile);
        // complete() must be true only when all three roles were found, so a package missing any
        // one of them counts as incomplete.
        EXPECT_EQ(got.complete(), !c.want.keyFile.empty() && !c.want.eupkFile.empty() && !c.want.imageFile.empty());
    }
}

// A name belongs to a model only when it starts with that model's prefix and has at least one
// character after it. The bare "velmtr460", a name with the prefix further in, and the ".ver"
// record all fail. Each name is checked against both models.
TEST(PackageRoles, OldModelFilesByExactName) {
    struct Case {
        std::string name;
        bool tr460, brx500;
    };
    const Case cases[] = {
        {"velmtr460l1_125.zip", true, false}, {"velmtr460.x", true, false}, {"velmtr460", false, false},
        {"xvelmtr460.a", false, false},       {"velmbrx500l1_1.bin", false, true}, {"FirmwareTR460.ver", false, false},
        {".unpack.velmtr460", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fw::IsOldModelFile(c.name, fw::ModelFor(false)), c.tr460) << c.name;
        EXPECT_EQ(fw::IsOldModelFile(c.name, fw::ModelFor(true)), c.brx500) << c.name;
    }
}

// The 128-byte block holds 0..127, so each field's offset can be read from its bytes.
// packageValue[0] is 32, so that field starts at byte 32. imageMac[31] is 127, so the image MAC
// fills the last 32 bytes. A block one byte short is refused.
TEST(PackageKey, BlockAndMacs) {
    std::vector<uint8_t> block(128);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    EXPECT_FALSE(fw::ParseKeyBlock(block.data(), 127));
    auto key = fw::ParseKeyBlock(block.data(), 128);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->packageValue[0], 32);
    EXPECT_EQ(key->imageMac[31], 127);

    // The image text starts with a rule line and then an S0 header record. Both MACs are
    // HMAC-SHA256 over the raw file text, keyed with the block's 32-byte MAC key.
    const std::string image = "//:updateGUI:1:125: 123 :\nS00600004844521B\n", eupk = "RVVQSw==";
    fw::PackageKeyBlock good = *key;
    good.imageMac = fw::HmacSha256(good.macKey.data(), 32, reinterpret_cast<const uint8_t*>(image.data()), image.size());
    good.eupkMac = fw::HmacSha256(good.macKey.data(), 32, reinterpret_cast<const uint8_t*>(eupk.data()), eupk.size());
    EXPECT_TRUE(fw::CheckPackageMacs(good, eupk, image));
    std::string tampered = image;
    // Flipping the low bit of one image byte must fail with a verification error whose message
    // names the image.
    tampered[30] ^= 1;
    auto bad = fw::CheckPackageMacs(good, eupk, tampered);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(velm::Errc::verification));
    EXPECT_NE(bad.error().message().find("image"), std::string::npos);
    // One extra "=" changes the EUPK input to its MAC, and this time the message names the EUPK.
    bad = fw::CheckPackageMacs(good, eupk + "=", image);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("EUPK"), std::string::npos);

    // RFC 4231, test case 2.
    const auto mac = fw::HmacSha256(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                                    reinterpret_cast<const uint8_t*>("what do ya want for nothing?"), 28);
    // Only the first and last digest bytes are compared against the published vector.
    EXPECT_EQ(mac[0], 0x5b);
    EXPECT_EQ(mac[31], 0x43);
}

// A rule line begins "//:updateGUI", and RuleFromLine drops only the leading "//".
// ParseUpgradeRule reads decimal type and version fields, then keeps the text up to the next colon
// as fromList with its spaces intact. Text after that colon is ignored. A missing list, a
// non-decimal type, a dotted version, another tag or an S-record is refused.
TEST(PackageRule, RuleLineAndFields) {
    EXPECT_TRUE(fw::IsRuleLine("//:updateGUI:1:125: 120 123 :"));
    EXPECT_FALSE(fw::IsRuleLine(":updateGUI"));
    EXPECT_FALSE(fw::IsRuleLine("S00600004844521B"));
    EXPECT_EQ(fw::RuleFromLine("//:updateGUI:1:125: 120 123 :"), ":updateGUI:1:125: 120 123 :");

    struct Case {
        std::string rule;
        bool ok;
        uint32_t type, version;
        std::string list;
    };
    const Case cases[] = {
        {":updateGUI:1:125: 120 123 :", true, 1, 125, " 120 123 "},
        {":updateGUI:127:300: 1 :extra", true, 127, 300, " 1 "},
        {":updateGUI:1:125", false, 0, 0, ""},
        {":updateGUI:x:125: 1 :", false, 0, 0, ""},
        {":updateGUI:1:1.25: 1 :", false, 0, 0, ""},
        {":other:1:125: 1 :", false, 0, 0, ""},
        {"S9030000FC", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        auto r = fw::ParseUpgradeRule(c.rule);
        ASSERT_EQ(static_cast<bool>(r), c.ok) << c.rule;
        if (!c.ok) continue;
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->version, c.version);
        EXPECT_EQ(r->fromList, c.list);
    }
}

// In normal mode an upgrade is allowed only when the current version appears in fromList as a
// whole space-separated number. So "1230" does not match 123, and the same version is not required
// even when it is listed. With update and force together, the same version or a current version of
// 0 is allowed even with an empty list. An older image still needs the current version listed.
// Types 128 and 200 are refused in every mode. Update without force behaves like normal mode in
// these cases.
TEST(PackageRule, DecisionInBothFirmwares) {
    using V = fw::RuleVerdict;
    struct Case {
        const char* name;
        uint32_t type, version;
        std::string list;
        uint32_t current;
        bool update, force;
        V want;
    };
    const Case cases[] = {
        {"normal: newer, listed", 1, 125, " 120 123 ", 123, false, false, V::Allowed},
        {"normal: same version", 1, 125, " 125 ", 125, false, false, V::NotRequired},
        {"normal: newer but not listed", 1, 125, " 118 119 ", 120, false, false, V::NotRequired},
        {"normal: listed only as part of a number", 1, 125, " 1230 ", 123, false, false, V::NotRequired},
        {"normal: type 128", 128, 125, " 123 ", 123, false, false, V::TypeNotAllowed},
        {"update, force: older image, current listed", 1, 125, " 130 ", 130, true, true, V::Allowed},
        {"update, force: older image, not listed", 1, 125, " 120 ", 130, true, true, V::NotRequired},
        {"update, force: same version", 1, 125, "", 125, true, true, V::Allowed},
        {"update, force: no version yet", 1, 125, "", 0, true, true, V::Allowed},
        {"update, force: type 200", 200, 125, "", 0, true, true, V::TypeNotAllowed},
        {"update, no force: same version", 1, 125, " 125 ", 125, true, false, V::NotRequired},
        {"update, no force: newer, listed", 1, 125, " 123 ", 123, true, false, V::Allowed},
    };
    for (const Case& c : cases) {
        // The rule is built directly rather than parsed, so fromList's spacing is exactly what
        // each case writes.
        fw::UpgradeRule rule;
        rule.type = c.type;
        rule.version = c.version;
        rule.fromList = c.list;
        EXPECT_EQ(fw::DecideUpgrade(rule, c.current, c.update, c.force), c.want) << c.name;
    }
}

// The third comma field is a dash-separated list of type/value pairs. The version is the value of
// the last pair whose type is below 128. "1-100-2-101" gives 101, "1-100-130-7-2-90" gives 90, and
// only high types or an empty field give 0. An odd number of items, a non-numeric type, a
// non-numeric value in a low-type pair, or a missing fourth field fails.
TEST(PackageVersion, NormalFirmwareInformationLine) {
    struct Case {
        std::string info;
        bool ok;
        uint32_t version;
    };
    const Case cases[] = {
        {"VT1,TR460U L1,1-123-130-7,1.23", true, 123},
        {"a,b,1-100-2-101,c", true, 101},
        {"a,b,1-100-130-7-2-90,c", true, 90},
        {"a,b,130-7,c", true, 0},
        {"a,b,,c", true, 0},
        {"a,b,300-x-1-5,c", true, 5},
        {"a,b,1-x,c", false, 0},
        {"a,b,130-x,c", false, 0},
        {"a,b,1,c", false, 0},
        {"a,b,y-1,c", false, 0},
        {"a,b,1-123", false, 0},
    };
    for (const Case& c : cases) {
        auto v = fw::VersionFromInfoString(c.info);
        ASSERT_EQ(static_cast<bool>(v), c.ok) << c.info;
        if (c.ok) {
            EXPECT_EQ(*v, c.version) << c.info;
        }
    }
}

// The data is a little-endian 32-bit count followed by that many 8-byte records, each a 32-bit
// type and a 32-bit value. In "two records", (1,123) is taken and (130,7) is skipped because types
// from 0x80 up are ignored. The last low-type record wins. A count larger than the bytes present,
// or no bytes at all, fails.
TEST(PackageVersion, UpdateFirmwareVersionRecords) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool ok;
        uint32_t version;
    };
    const std::vector<Case> cases = {
        {"two records", {2, 0, 0, 0, 1, 0, 0, 0, 123, 0, 0, 0, 130, 0, 0, 0, 7, 0, 0, 0}, true, 123},
        {"little-endian version", {1, 0, 0, 0, 5, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}, true, 0x12345678},
        {"last low type wins", {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}, true, 2},
        {"only high types", {1, 0, 0, 0, 0x80, 0, 0, 0, 9, 0, 0, 0}, true, 0},
        {"no records", {0, 0, 0, 0}, true, 0},
        {"record cut short", {2, 0, 0, 0, 1, 0, 0, 0, 123, 0, 0, 0}, false, 0},
        {"nothing", {}, false, 0},
    };
    for (const Case& c : cases) {
        auto v = fw::VersionFromOemVersion(c.data.data(), c.data.size());
        ASSERT_EQ(static_cast<bool>(v), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*v, c.version) << c.name;
        }
    }
}

// A single field becomes the request, with session key and lot code set to "NA". Two fields are
// refused. With four fields, the three parts joined give "abc", so the fourth field is in none of
// them.
TEST(PackageSecret, DeviceKeyAndRequestBody) {
    auto one = fw::SplitDeviceKey("abc");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->sessionKey, "NA");
    EXPECT_EQ(one->lotCode, "NA");
    EXPECT_FALSE(fw::SplitDeviceKey("a,b"));
    auto three = fw::SplitDeviceKey("a,b,c,d");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->request + three->sessionKey + three->lotCode, "abc");

    // The tuple is request, session key and lot code. The elements are written in the order
    // request, session key, serial, lot code and batch code. The first argument becomes the "tem"
    // namespace.
    EXPECT_EQ(fw::BuildUpdateEncDataBody("urn:u", {"r", "s", "l"}, "D", "VELM100"),
              "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tem=\"urn:u\">"
              "<soapenv:Header/><soapenv:Body><tem:GetUpdateEncData><tem:argReq>r</tem:argReq>"
              "<tem:argSessKey>s</tem:argSessKey><tem:argSrNo>D</tem:argSrNo><tem:argLotCode>l</tem:argLotCode>"
              "<tem:argBatchCode>VELM100</tem:argBatchCode></tem:GetUpdateEncData></soapenv:Body></soapenv:Envelope>");
    // Every value is XML-escaped for <, >, &, " and ', so a serial holding a closing tag stays
    // inside its own element.
    const std::string escaped = fw::BuildUpdateEncDataBody("urn:u", {"a<b", "c&d", "e\"f"}, "</tem:argSrNo>", "x'y");
    EXPECT_NE(escaped.find("<tem:argReq>a&lt;b</tem:argReq>"), std::string::npos);
    EXPECT_NE(escaped.find("c&amp;d"), std::string::npos);
    EXPECT_NE(escaped.find("e&quot;f"), std::string::npos);
    EXPECT_NE(escaped.find("<tem:argSrNo>&lt;/tem:argSrNo&gt;</tem:argSrNo>"), std::string::npos);
    EXPECT_NE(escaped.find("x&apos;y"), std::string::npos);

    // An empty reply, one starting with "ERR", and one with "ERR" further in are all refusals,
    // while Base64-like text is not.
    for (const char* refusal : {"", "ERR:blocked", "xERR_1"}) EXPECT_TRUE(fw::IsSecretRefusal(refusal)) << refusal;
    EXPECT_FALSE(fw::IsSecretRefusal("QUJD"));
}

// The secret holds 0..299 so the offsets can be read from the output. TR460 takes 256 secret bytes
// from offset 0 and needs at least 256. BRX500 takes them from offset 32 and needs at least 288.
// The block is those 256 bytes, then the 32-byte package value, then the whole EUPK.
TEST(PackageSecret, SecretBlockPerModel) {
    std::vector<uint8_t> secret(300);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
    std::array<uint8_t, 32> value;
    value.fill(0xAB);
    const std::vector<uint8_t> eupk(100, 0xEE);
    struct Case {
        const char* name;
        bool brx;
        std::size_t secretLength, eupkLength;
        bool ok;
        uint8_t first;
    };
    const Case cases[] = {
        {"TR460U L1 takes bytes 0-255", false, 256, 100, true, 0},
        {"BRX500 takes bytes 32-287", true, 288, 100, true, 32},
        {"TR460U L1 secret one byte short", false, 255, 100, false, 0},
        {"BRX500 secret one byte short", true, 287, 100, false, 0},
        {"no EUPK", false, 256, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = fw::BuildSecretBlock(fw::ModelFor(c.brx), secret.data(), c.secretLength, value, eupk.data(),
                                          c.eupkLength);
        ASSERT_EQ(static_cast<bool>(block), c.ok);
        if (!c.ok) {
            // With an empty EUPK the message is not checked; only short-secret refusals must name
            // the model.
            if (c.eupkLength > 0) {
                EXPECT_NE(block.error().message().find(fw::ModelFor(c.brx).name), std::string::npos);
            }
            continue;
        }
        // For BRX500 the block starts at secret byte 32, so block[255] is 32 + 255 = 287. Byte 256
        // starts the 0xAB value and byte 288 starts the 0xEE EUPK.
        ASSERT_EQ(block->size(), 288u + c.eupkLength);
        EXPECT_EQ((*block)[0], c.first);
        EXPECT_EQ((*block)[255], static_cast<uint8_t>(c.first + 255));
        EXPECT_EQ((*block)[256], 0xAB);
        EXPECT_EQ((*block)[288], 0xEE);
    }
    std::vector<uint8_t> big(1025);
    // A valid secret with a 1025-byte EUPK is still refused, so the EUPK length has an upper
    // bound.
    EXPECT_FALSE(fw::BuildSecretBlock(fw::ModelFor(false), secret.data(), 256, value, big.data(), big.size()));
}

// ---------------------------------------------------------------------------------------------
// Validation of unpacked files

class PackageFilesOnDisk : public ::testing::Test {
protected:
    // Every record written by MakePackage must begin with firmwareUpdateInfo, so the text is set
    // before any case runs.
    void SetUp() override {
        std::filesystem::create_directories(dir);
        device.firmwareUpdateInfo = "VELM100,V1.25,X";
    }

    // Binary mode writes the text byte for byte, keeping embedded NULs and CRs.
    void Put(const std::string& name, const std::string& data) { std::ofstream(dir + "/" + name, std::ios::binary) << data; }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }

    // A consistent package for the TR460U L1, changed by the case, and its version record.
    void MakePackage(std::size_t keyBytes = 128, bool badImageMac = false, bool badEupkMac = false) {
        // This is the same image and EUPK as in PackageKey.BlockAndMacs, so both tests exercise
        // the same layout.
        const std::string image = "//:updateGUI:1:125: 123 :\nS00600004844521B\n", eupk = "RVVQSw==";
        std::vector<uint8_t> block(128);
        // Bytes 0-31 are the MAC key and bytes 32-63 the package value, both filled with i*7. A
        // valid package therefore yields package value 32*7 % 256 = 224 in its first byte.
        for (std::size_t i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i * 7);
        auto imageMac = fw::HmacSha256(block.data(), 32, reinterpret_cast<const uint8_t*>(image.data()), image.size());
        auto eupkMac = fw::HmacSha256(block.data(), 32, reinterpret_cast<const uint8_t*>(eupk.data()), eupk.size());
        if (badImageMac) imageMac[5] ^= 1;
        if (badEupkMac) eupkMac[5] ^= 1;
        // The EUPK MAC goes at byte 64 and the image MAC at byte 96, matching the offsets probed
        // in PackageKey.BlockAndMacs.
        std::copy(eupkMac.begin(), eupkMac.end(), block.begin() + 64);
        std::copy(imageMac.begin(), imageMac.end(), block.begin() + 96);
        // Only the first keyBytes bytes are Base64-encoded, so 100 yields a key block too short to
        // parse.
        Put("velmtr460l1_125.bin", utils.ConvertToBase64(block.data(), keyBytes));
        Put("velmtr460l1_125.eupk", eupk);
        Put("velmtr460l1_125.ssrec", image);
        // The ".zip" is another file of this model and "velmbrx500" belongs to the other model.
        // The refusal cases use them to see which files validation deletes.
        Put("velmtr460l1_125.zip", "zip");
        Put("velmbrx500l1_1.bin", "other model");
        // The version record is firmwareUpdateInfo, a colon, and the hash of the key file as it
        // was just written. WriteRecord then Base64-encodes it into FirmwareTR460.ver.
        WriteRecord(device.firmwareUpdateInfo.get() + ":" + upgrade.GetBinFileHash(Path("velmtr460l1_125.bin")));
    }
    void WriteRecord(const std::string& text) {
        Put("FirmwareTR460.ver", utils.ConvertToBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    bool Validate(std::array<uint8_t, 32>& out) {
        return upgrade.ValidateFWFiles(Path("velmtr460l1_125.bin"), Path("velmtr460l1_125.eupk"),
                                       Path("velmtr460l1_125.ssrec"), out.data());
    }

    // Members are initialised in declaration order, so root must precede dir, and utils and device
    // must precede upgrade. Their initialisers use those earlier members.
    TempInstallRoot root;
    std::string dir = root.path("Firmware");
    VELM_Utils utils;
    Device_Comm_Mgmt device{&utils};
    VELM_FW_Upgrade upgrade{&device, nullptr, &utils, nullptr};
};

TEST_F(PackageFilesOnDisk, VersionRecordHashUsesTheProvisionedSalt) {
    // The key file holds "KEYTEXT", a NUL, then more text. The expected digest covers only
    // "KEYTEXT", so content after the first NUL does not count.
    Put("k.bin", std::string("KEYTEXT\0ignored", 15));
    const auto digest = fw::KeyFileDigest("KEYTEXT", velm::provision::kFirmwareHashSalt,
                                          sizeof velm::provision::kFirmwareHashSalt);
    EXPECT_EQ(upgrade.GetBinFileHash(Path("k.bin")), utils.ConvertToBase64(digest.data(), digest.size()));
    // 44 characters is the Base64 length of a 32-byte digest: 4 * ceil(32 / 3).
    EXPECT_EQ(upgrade.GetBinFileHash(Path("k.bin")).size(), 44u);
    EXPECT_NE(upgrade.GetBinFileHash(Path("k.bin")), upgrade.GetBinFileHash(Path("none.bin")));
    // A missing key file hashes to an empty string, which therefore differs from any real hash.
    EXPECT_EQ(upgrade.GetBinFileHash(Path("none.bin")), "");
    EXPECT_EQ(sizeof velm::provision::kFirmwareHashSalt, 9u);
}

TEST_F(PackageFilesOnDisk, ValidPackageGivesItsPackageValue) {
    MakePackage();
    std::array<uint8_t, 32> value{};
    ASSERT_TRUE(Validate(value));
    // 224 is byte 32 of the key block, the first byte of the package value. Success leaves the
    // model's ".zip" in place.
    EXPECT_EQ(value[0], 32 * 7 % 256);
    EXPECT_TRUE(Exists("velmtr460l1_125.zip"));
}

// Each case rebuilds the package through MakePackage, so files deleted by an earlier case come
// back. Every case must be refused. filesRemoved says whether all four files of this model,
// including the ".zip", are deleted. Only a missing version record leaves them.
TEST_F(PackageFilesOnDisk, RefusedPackagesAndWhatTheyLeave) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool filesRemoved;
    };
    const std::vector<Case> cases = {
        {"image HMAC mismatch", [&] { MakePackage(128, true); }, true},
        {"EUPK HMAC mismatch", [&] { MakePackage(128, false, true); }, true},
        {"short key block", [&] { MakePackage(100); }, true},
        {"key file not Base64",
         [&] {
             MakePackage();
             // The key file becomes non-Base64 text and the record is rehashed to match it. This
             // way only the decoding step can fail.
             Put("velmtr460l1_125.bin", "not base64 !");
             WriteRecord("VELM100,V1.25,X:" + upgrade.GetBinFileHash(Path("velmtr460l1_125.bin")));
         },
         true},
        {"version record of three characters",
         [&] {
             MakePackage();
             WriteRecord("abc");
         },
         true},
        {"version record for another key file",
         [&] {
             MakePackage();
             // The record has the right prefix, but its hash is not the key file's.
             WriteRecord("VELM100,V1.25,X:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
         },
         true},
        {"no version record",
         [&] {
             MakePackage();
             std::filesystem::remove(Path("FirmwareTR460.ver"));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::array<uint8_t, 32> value{};
        EXPECT_FALSE(Validate(value));
        for (const char* name : {"velmtr460l1_125.bin", "velmtr460l1_125.eupk", "velmtr460l1_125.ssrec",
                                 "velmtr460l1_125.zip"})
            EXPECT_EQ(Exists(name), !c.filesRemoved) << name;
        EXPECT_TRUE(Exists("velmbrx500l1_1.bin"));  // the other model's files stay
    }
}

// A rule line anywhere in the file is returned trimmed and without its "//". Without one, the
// cases expect the last line with its CR LF removed. An empty or missing file gives "".
TEST_F(PackageFilesOnDisk, RuleLineOfAnImageFile) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"S00600004844521B\n  //:updateGUI:1:125: 120 123 :  \nS9030000FC\n", ":updateGUI:1:125: 120 123 :"},
        {"S00600004844521B\nS9030000FC\r\n", "S9030000FC"},
        {"x\n:updateGUI:2:7: 1 :\n", ":updateGUI:2:7: 1 :"},
        {"", ""},
    };
    for (const Case& c : cases) {
        Put("image.ssrec", c.text);
        EXPECT_EQ(upgrade.GetVersionInfoFromSSRECFile(Path("image.ssrec")), c.want) << c.text;
    }
    EXPECT_EQ(upgrade.GetVersionInfoFromSSRECFile(Path("missing.ssrec")), "");
    // This helper takes the data first and the key second, the reverse of HmacSha256, and returns
    // Base64. The inputs are the RFC 4231 vector used in PackageKey.BlockAndMacs.
    EXPECT_EQ(upgrade.CalculateSHA256HMAC(reinterpret_cast<const uint8_t*>("what do ya want for nothing?"), 28,
                                          reinterpret_cast<const uint8_t*>("Jefe"), 4),
              "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

}  // namespace
