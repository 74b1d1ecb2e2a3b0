/*
 * Builds the scanner's encrypted requests. Each Generate method checks the clock text and the
 * device code through CheckClockAndCode, then checks its own payload, assembles a plaintext and
 * passes it to FinishRequest. FinishRequest derives a 32-byte key, a 12-byte IV and 16 bytes of
 * additional data from the clock text and the device code, using the kind's layout table. It seals
 * the plaintext with AES-256-GCM and copies the ciphertext and tag into the caller's buffer.
 * Failures return negative codes with a text in the last error, which, like the RDS identity and
 * version, is read and written under one mutex.
 */
#include "security/VELM_Secure_Helper.h"

#include <sys/random.h>

#include <mbedtls/gcm.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "security/MbedtlsCompat.h"
#include "velm_provision.h"

namespace {

using velm::security::SecretString;

// Where each byte of the derived material comes from. Key bytes 0-15: a character of the
// scanner time text (its position), or a constant (C). IV and AAD bytes: the value of a
// two-digit field of the time text (named by the position of its first digit), or a
// constant. Key bytes 16-31 are always the device code.
constexpr int C = -1;
// Positions of the first digit of each two-digit field in the 19-character clock text, so YY at 2
// reads the last two digits of the four-digit year.
constexpr int YY = 2, MO = 5, DD = 8, HH = 11, MI = 14, SS = 17;

// Each index entry is either C or a position. For a C entry the byte comes from the matching
// constant array at the same index, so keyConst needs 16 readable bytes, ivConst 12 and aadConst
// 16.
struct KindLayout {
    int key[16];
    int iv[12];
    int aad[16];
    const uint8_t* keyConst;
    const uint8_t* ivConst;
    const uint8_t* aadConst;
};

namespace prov = velm::provision;

// In the key rows a number is the position of one character, copied as is; in the IV and AAD rows
// it names a two-digit field whose numeric value is used.
const KindLayout kTimeLayout = {
    {C, 8, 6, 2, 5, 9, 3, C, 2, 9, 3, C, 6, 8, 5, C},
    {DD, MI, YY, YY, MI, DD, C, C, C, HH, MO, SS},
    {C, HH, MO, SS, SS, MO, HH, C, C, C, DD, MI, YY, YY, MI, DD},
    prov::kKdf_time_key, prov::kKdf_time_iv, prov::kKdf_time_aad};

const KindLayout kCaptureLayout = {
    {C, 8, 5, 3, 9, 2, 6, C, 6, 2, C, 9, 3, C, 8, 5},
    {DD, SS, MI, C, HH, YY, C, MO, MO, C, HH, SS},
    {MI, YY, DD, C, SS, HH, C, MO, MO, C, YY, HH, C, MI, SS, DD},
    prov::kKdf_capture_key, prov::kKdf_capture_iv, prov::kKdf_capture_aad};

const KindLayout kModeLayout = {
    {C, 8, 5, 3, 9, 2, 6, C, 6, 2, C, 9, 3, C, 8, 5},
    {C, DD, MI, YY, SS, C, MO, HH, HH, DD, C, MO},
    {C, YY, SS, MI, MO, C, DD, HH, HH, MO, C, SS, YY, MI, DD, C},
    prov::kKdf_mode_key, prov::kKdf_mode_iv, prov::kKdf_mode_aad};

const KindLayout kKeyChangeLayout = {
    {15, 14, C, 12, 11, C, 18, 17, 18, 12, C, 17, 11, C, 15, 14},
    {C, MO, MI, MO, SS, C, SS, YY, YY, MI, C, HH},
    {C, HH, DD, DD, HH, C, MI, YY, YY, SS, C, SS, MO, MI, MO, C},
    prov::kKdf_key_change_key, prov::kKdf_key_change_iv, prov::kKdf_key_change_aad};

const KindLayout kPidLayout = {
    {11, 12, 13, 14, 15, 16, 17, 18, 11, 12, 13, 17, 18, 13, 14, 15},
    {C, SS, YY, DD, MO, C, MI, HH, DD, MI, C, YY},
    {C, HH, MO, SS, YY, C, MI, DD, HH, MI, C, MO, DD, YY, SS, C},
    prov::kKdf_pid_key, prov::kKdf_pid_iv, prov::kKdf_pid_aad};

// Pid, and any value not listed in the switch, falls through to the PID layout.
const KindLayout& LayoutOf(VELM_Secure_Helper::RequestKind kind) {
    switch (kind) {
        case VELM_Secure_Helper::RequestKind::Time: return kTimeLayout;
        case VELM_Secure_Helper::RequestKind::Capture: return kCaptureLayout;
        case VELM_Secure_Helper::RequestKind::Mode: return kModeLayout;
        case VELM_Secure_Helper::RequestKind::KeyChange: return kKeyChangeLayout;
        case VELM_Secure_Helper::RequestKind::Pid: break;
    }
    return kPidLayout;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 19 characters, with digits wherever a two-digit field is read.
bool ValidTimeText(const char* t) {
    // Needs a NUL-terminated text. Only the twelve digit positions are checked, so the separator
    // characters may be anything.
    if (t == nullptr || std::strlen(t) != VELM_Secure_Helper::kTimeTextLength) return false;
    for (int field : {YY, MO, DD, HH, MI, SS})
        if (!IsDigit(t[field]) || !IsDigit(t[field + 1])) return false;
    return true;
}

// Called only after ValidTimeText has passed, so the result lies in 0..99. For example, the
// characters '4' and '7' give 47.
uint8_t FieldValue(const char* t, int field) {
    return static_cast<uint8_t>((t[field] - '0') * 10 + (t[field + 1] - '0'));
}

// Returns the 32 raw digest bytes, not hex. The throw reaches the public builders' catch blocks,
// which turn it into EXCEPTION with this message as the last error.
std::string Sha256(const char* data, std::size_t length) {
    unsigned char digest[32];
    if (velm::security::Sha256(data, length, digest) != 0)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Wipes derived key material when it goes out of scope.
struct KeyMaterial {
    uint8_t key[32];
    uint8_t iv[12];
    uint8_t aad[16];
    // Runs on every way out of FinishRequest, including a thrown exception, so the derived key, IV
    // and AAD are wiped whether sealing succeeds or not.
    ~KeyMaterial() {
        velm::security::Wipe(key, sizeof key);
        velm::security::Wipe(iv, sizeof iv);
        velm::security::Wipe(aad, sizeof aad);
    }
};

}  // namespace

// The identity is fixed here. The version starts from the provisioned value and can later be
// replaced through SetRDSVER.
VELM_Secure_Helper::VELM_Secure_Helper() : rdsId("RENESAS.VELM.001"), rdsVer(velm::provision::kServiceVersion) {}

VELM_Secure_Helper::~VELM_Secure_Helper() = default;

bool VELM_Secure_Helper::DeriveKeyMaterial(RequestKind kind, const char* t, const uint8_t* deviceCode,
                                           uint8_t key[32], uint8_t iv[12], uint8_t aad[16]) {
    // Checks only that the device code pointer is non-null. Its 16-byte length is checked by
    // CheckClockAndCode in every public builder before this runs.
    if (!ValidTimeText(t) || deviceCode == nullptr) return false;
    const KindLayout& l = LayoutOf(kind);
    // Key bytes are raw character codes of the clock text, unlike the IV and AAD bytes below,
    // which are field values from FieldValue.
    for (int i = 0; i < 16; ++i) key[i] = l.key[i] == C ? l.keyConst[i] : static_cast<uint8_t>(t[l.key[i]]);
    std::memcpy(key + 16, deviceCode, kDeviceCodeLength);
    for (int i = 0; i < 12; ++i) iv[i] = l.iv[i] == C ? l.ivConst[i] : FieldValue(t, l.iv[i]);
    for (int i = 0; i < 16; ++i) aad[i] = l.aad[i] == C ? l.aadConst[i] : FieldValue(t, l.aad[i]);
    return true;
}

// Null plain is accepted only with length 0; that case yields a 16-byte buffer that holds just the
// tag.
uint8_t* VELM_Secure_Helper::EncryptRequest(const uint8_t* plain, std::size_t length, const uint8_t key[32],
                                            const uint8_t iv[12], const uint8_t aad[16]) {
    if ((plain == nullptr && length > 0) || key == nullptr || iv == nullptr || aad == nullptr) return nullptr;
    auto* out = static_cast<uint8_t*>(std::malloc(length + 16));
    if (out == nullptr) return nullptr;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int rc = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    // The tag is written straight after the ciphertext, at out + length. The 12-byte IV and
    // 16-byte AAD must match what DeriveKeyMaterial produced, since the scanner derives the same
    // material.
    if (rc == 0)
        rc = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, length, iv, 12, aad, 16, plain, out, 16,
                                       out + length);
    mbedtls_gcm_free(&gcm);
    // On any mbedtls failure the buffer is released and null returned, so the caller never sees a
    // partly written result.
    if (rc != 0) {
        std::free(out);
        return nullptr;
    }
    return out;
}

int VELM_Secure_Helper::FinishRequest(RequestKind kind, const char* scannerTime, const uint8_t* deviceCode,
                                      const char* plain, std::size_t plainLength, uint8_t* out,
                                      std::size_t outCapacity) {
    // For example, a 29-byte time plaintext gives a 45-byte result.
    const std::size_t resultLength = plainLength + 16;
    // Capacity is checked before any derivation, so a too-small buffer is reported without
    // touching out.
    if (out == nullptr || resultLength > outCapacity) {
        SetLastError("BUFFER_TOO_SMALL");
        return BUFFER_TOO_SMALL;
    }
    KeyMaterial m;
    if (!DeriveKeyMaterial(kind, scannerTime, deviceCode, m.key, m.iv, m.aad)) {
        SetLastError("INVALID_TIMESTAMP");
        return INVALID_INPUT;
    }
    uint8_t* sealed =
        EncryptRequest(reinterpret_cast<const uint8_t*>(plain), plainLength, m.key, m.iv, m.aad);
    if (sealed == nullptr) return ENCRYPTION_FAILED;
    // Copies the full result length, which the check above proved fits in outCapacity.
    std::memcpy(out, sealed, resultLength);
    std::free(sealed);
    return static_cast<int>(resultLength);
}

// The clock text is checked first, so an input with both a bad clock and a bad code always reports
// INVALID_INPUT. codeFailure lets the PID builder report a bad code as INVALID_KEYSEED while the
// others report INVALID_INPUT.
int VELM_Secure_Helper::CheckClockAndCode(const char* scannerTime, const uint8_t* deviceCode, int deviceCodeLength,
                                          int codeFailure) {
    if (!ValidTimeText(scannerTime)) {
        SetLastError("INVALID_TIMESTAMP");
        return INVALID_INPUT;
    }
    if (deviceCode == nullptr || deviceCodeLength != kDeviceCodeLength) {
        SetLastError("INVALID_KEYSEED");
        return codeFailure;
    }
    return 0;
}

int VELM_Secure_Helper::GenerateEncryptedTS(const char* scannerTime, const uint8_t* deviceCode,
                                            int deviceCodeLength, const char* timeToSet, uint8_t* out,
                                            std::size_t outCapacity) {
    try {
        // Cleared first, so a successful call leaves an empty last error. A failure below sets its
        // own text.
        SetLastError("");
        if (const int failed = CheckClockAndCode(scannerTime, deviceCode, deviceCodeLength, INVALID_INPUT))
            return failed;
        if (timeToSet == nullptr || std::strlen(timeToSet) != kTimeTextLength) {
            SetLastError("INVALID_DATA");
            return INVALID_INPUT;
        }
        // "START," (6) + 19 + ",END" (4) gives 29 plaintext bytes, and FinishRequest returns 45.
        const std::string plain = std::string("START,") + timeToSet + ",END";
        return FinishRequest(RequestKind::Time, scannerTime, deviceCode, plain.data(), plain.size(), out, outCapacity);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return EXCEPTION;
    } catch (...) {
        return FATAL;
    }
}

int VELM_Secure_Helper::GenerateEncryptedCapReq(const char* scannerTime, const uint8_t* deviceCode,
                                                int deviceCodeLength, const char* params, int paramsLength,
                                                const uint8_t* customerData, int customerDataLength, uint8_t* out,
                                                std::size_t outCapacity) {
    try {
        SetLastError("");
        if (const int failed = CheckClockAndCode(scannerTime, deviceCode, deviceCodeLength, INVALID_INPUT))
            return failed;
        if (params == nullptr || paramsLength < 1) {
            SetLastError("INVALID_DATA");
            return INVALID_INPUT;
        }
        // params is taken by its length, so it need not be NUL-terminated. For example, params
        // "ab" with no customer data becomes "START,ab,FFFFFFFFFFFFFFFF,END", which is 29 bytes.
        const std::string plain = "START," + std::string(params, static_cast<std::size_t>(paramsLength)) + "," +
                                  ConvertToHex(customerData, customerDataLength) + ",END";
        return FinishRequest(RequestKind::Capture, scannerTime, deviceCode, plain.data(), plain.size(), out,
                             outCapacity);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return EXCEPTION;
    } catch (...) {
        return FATAL;
    }
}

int VELM_Secure_Helper::GenerateEncryptedModeReq(const char* scannerTime, const uint8_t* deviceCode,
                                                 int deviceCodeLength, const char* mode, int modeLength,
                                                 uint8_t* out, std::size_t outCapacity) {
    try {
        SetLastError("");
        if (const int failed = CheckClockAndCode(scannerTime, deviceCode, deviceCodeLength, INVALID_INPUT))
            return failed;
        if (mode == nullptr || modeLength < 1) {
            SetLastError("INVALID_DATA");
            return INVALID_INPUT;
        }
        // The mode text is also taken by length. An empty or null mode is refused above, because
        // "START,,END" is never built.
        const std::string plain = "START," + std::string(mode, static_cast<std::size_t>(modeLength)) + ",END";
        return FinishRequest(RequestKind::Mode, scannerTime, deviceCode, plain.data(), plain.size(), out, outCapacity);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return EXCEPTION;
    } catch (...) {
        return FATAL;
    }
}

int VELM_Secure_Helper::GenerateEncryptedKeyChangeReq(const char* scannerTime, const uint8_t* deviceCode,
                                                      int deviceCodeLength, const uint8_t* keyRecord,
                                                      int keyRecordLength, uint8_t* out, std::size_t outCapacity) {
    try {
        SetLastError("");
        if (const int failed = CheckClockAndCode(scannerTime, deviceCode, deviceCodeLength, INVALID_INPUT))
            return failed;
        if (keyRecord == nullptr || keyRecordLength != kKeyRecordLength) {
            SetLastError("INVALID_DATA");
            return INVALID_INPUT;
        }
        const std::string record(reinterpret_cast<const char*>(keyRecord), static_cast<std::size_t>(keyRecordLength));
        // 32 digest bytes + 789 record bytes make 821 plaintext bytes and an 837-byte result,
        // within kRequestBufferSize.
        const std::string plain = Sha256(record.data(), record.size()) + record;
        return FinishRequest(RequestKind::KeyChange, scannerTime, deviceCode, plain.data(), plain.size(), out,
                             outCapacity);
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return EXCEPTION;
    } catch (...) {
        return FATAL;
    }
}

int VELM_Secure_Helper::GenerateEncryptedRequestDataEx(const char* scannerTime, const uint8_t* deviceCode,
                                                       int deviceCodeLength, const uint8_t* random4, int keyIndex,
                                                       const char* otp, const uint8_t* demo, int demoLength,
                                                       const uint8_t* wadh, int wadhLength, const uint8_t* uidaiKey,
                                                       uint8_t* out, std::size_t outCapacity) {
    try {
        // The last error is not cleared at entry here. It is cleared only after a successful
        // FinishRequest, so a failing call leaves its own text.
        if (const int failed = CheckClockAndCode(scannerTime, deviceCode, deviceCodeLength, INVALID_KEYSEED))
            return failed;
        if (random4 == nullptr) {
            SetLastError("INVALID_RANDOM_VAL");
            return INVALID_RANDOM_VAL;
        }
        // The index travels as the first byte of the random block and also decides, below, whether
        // the UIDAI key block is added.
        if (keyIndex < 0 || keyIndex > 3) {
            SetLastError("INVALID_UIDAI_KEY");
            return INVALID_UIDAI_KEY;
        }
        // A non-null OTP must be exactly 6 characters, because CreateRdsData copies exactly six
        // bytes from it.
        if (otp != nullptr && std::strlen(otp) != 6) {
            SetLastError("INVALID_OTP");
            return INVALID_OTP;
        }
        // The demo length travels as 16 bits; a longer block cannot be described.
        if ((demoLength >= 1 && demo == nullptr) || demoLength > 0xFFFF) {
            SetLastError("INVALID_DEMO_DATA");
            return INVALID_DEMO_DATA;
        }
        if (wadhLength >= 1 && wadh == nullptr) {
            SetLastError("INVALID_WADH_DATA");
            return INVALID_WADH_DATA;
        }
        // Everything from here on holds the OTP, the wadh or the demographic data: built in
        // buffers that are wiped when released.
        std::string rdsText = CreateRdsData(wadh, wadhLength, reinterpret_cast<const uint8_t*>(otp));
        // The RDS text is built as "id,ver,wadh,otp,", with empty fields when the wadh or the OTP
        // is absent.
        const SecretString rds(rdsText.begin(), rdsText.end());
        velm::security::Wipe(rdsText);
        // Its length travels in one byte.
        if (rds.size() >= 256) {
            SetLastError("INVALID_WADH_DATA");
            return INVALID_WADH_DATA;
        }

        // Random block: the key index, then 127 random bytes.
        SecretString block(128, '\0');
        block[0] = static_cast<char>(keyIndex);
        // A short read or an error return (-1) throws. The catch below then turns it into
        // EXCEPTION with "random source failed" as the last error.
        if (getrandom(&block[1], 127, 0) != 127) throw std::runtime_error("random source failed");

        SecretString tail;  // Lr, R, K, D: shared by the hash input and the request
        tail.reserve(1 + rds.size() + kUidaiKeyBlockLength + 3 +
                     static_cast<std::size_t>(demoLength > 0 ? demoLength : 0));
        // The size check above keeps this cast lossless; a size of 255 fits in the one length
        // byte.
        tail += static_cast<char>(rds.size());
        tail += rds;
        // Exactly 260 bytes are read, and only when the key index is 0 and a block was given.
        // Otherwise K is left out of the tail.
        if (uidaiKey != nullptr && keyIndex == 0)
            tail.append(reinterpret_cast<const char*>(uidaiKey), kUidaiKeyBlockLength);
        if (demoLength >= 1) {
            // Low byte first. For example, a demo length of 300 (0x012C) is written as 0x2C, then
            // 0x01, followed by the demo bytes and a trailing space.
            tail += static_cast<char>(demoLength & 0xFF);
            tail += static_cast<char>((demoLength >> 8) & 0xFF);
            tail.append(reinterpret_cast<const char*>(demo), static_cast<std::size_t>(demoLength));
            tail += ' ';
        }
        const SecretString random(reinterpret_cast<const char*>(random4), 4);
        SecretString hashInput;
        hashInput.reserve(block.size() + tail.size() + random.size() + 1);
        // Hashed order is block, tail, random4, then a space. The request below carries random4
        // first, so the digest is computed over a different order than the one it travels in.
        hashInput.append(block).append(tail).append(random).append(" ");
        SecretString plain;
        plain.reserve(random.size() + 32 + block.size() + tail.size());
        // Layout is 4 random bytes, the 32-byte digest, the 128-byte block, then the tail: 164 +
        // tail bytes in all.
        plain.append(random).append(Sha256(hashInput.data(), hashInput.size())).append(block).append(tail);

        int rc =
            FinishRequest(RequestKind::Pid, scannerTime, deviceCode, plain.data(), plain.size(), out, outCapacity);
        // Only a positive length counts as success. A failure from FinishRequest keeps the text it
        // set.
        if (rc > 0) SetLastError("");
        return rc;
    } catch (const std::exception& e) {
        SetLastError(e.what());
        return EXCEPTION;
    } catch (...) {
        return FATAL;
    }
}

std::string VELM_Secure_Helper::CreateRdsData(const uint8_t* bytes, int count, const uint8_t* six) {
    // Sized once: the text may carry the wadh and the OTP, and must not leave copies behind
    // in blocks given up by a growing string.
    std::string text;
    const std::string id = GetRDSID(), ver = GetRDSVER();
    // A null pointer or a count of 0 or less leaves the wadh field empty, giving "id,ver,,..." .
    const std::size_t extra = bytes != nullptr && count > 0 ? static_cast<std::size_t>(count) : 0;
    // The 10 extra bytes cover the four commas and the six OTP bytes, so the appends below fit
    // without the string growing.
    text.reserve(id.size() + ver.size() + extra + 10);
    text.append(id).append(",").append(ver).append(",");
    if (extra > 0) text.append(reinterpret_cast<const char*>(bytes), extra);
    text += ",";
    // Reads six bytes whether or not they are followed by a terminator.
    if (six != nullptr) text.append(reinterpret_cast<const char*>(six), 6);
    text += ",";
    return text;
}

std::string VELM_Secure_Helper::ConvertToHex(const uint8_t* bytes, int count) {
    // Both a null pointer and a count of 0 or less give sixteen 'F', the capture request's marker
    // for no customer data.
    if (bytes == nullptr || count <= 0) return std::string(16, 'F');
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        // The high nibble comes first. For example, the byte 0x3A becomes "3A".
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0x0F];
    }
    return hex;
}

// Returns a copy taken under the lock, so the caller never holds the mutex while using the text.
std::string VELM_Secure_Helper::GetRDSID() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rdsId;
}

std::string VELM_Secure_Helper::GetRDSVER() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rdsVer;
}

// Affects only requests built after this returns, since CreateRdsData reads the version through
// GetRDSVER each time.
void VELM_Secure_Helper::SetRDSVER(const std::string& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    rdsVer = version;
}

std::string VELM_Secure_Helper::GetLastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError;
}

// Shared by every builder on this object, so concurrent calls overwrite one another's text.
// GetLastError reports whichever write came last.
void VELM_Secure_Helper::SetLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError = text;
}
