// Text, hex, Base64, time, file and certificate helpers of VELM_Utils.
// The installation directories and the configuration store live in ConfigStore.cpp.
#include "service/VELM_Utils.h"

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "service/UniqueFd.h"

namespace {

using velm::kWhiteSpace;

// RAII holder of one parsed X.509 certificate.
class ParsedCertificate {
public:
    ParsedCertificate() { mbedtls_x509_crt_init(&crt_); }
    ~ParsedCertificate() { mbedtls_x509_crt_free(&crt_); }
    ParsedCertificate(const ParsedCertificate&) = delete;
    ParsedCertificate& operator=(const ParsedCertificate&) = delete;

    // Null or zero-length input fails before mbedTLS is called, and any nonzero mbedTLS result
    // becomes false.
    bool Parse(const uint8_t* der, size_t length) {
        if (der == nullptr || length == 0) return false;
        return mbedtls_x509_crt_parse_der(&crt_, der, length) == 0;
    }
    const mbedtls_x509_crt& crt() const { return crt_; }

private:
    mbedtls_x509_crt crt_;
};

// RAII holder of one mbedTLS big number, so each early return in ExportRsaKey frees both numbers.
class Mpi {
public:
    Mpi() { mbedtls_mpi_init(&v_); }
    ~Mpi() { mbedtls_mpi_free(&v_); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
    mbedtls_mpi* get() { return &v_; }

private:
    mbedtls_mpi v_;
};

// Writes the RSA exponent right-aligned into exp[3] and the modulus right-aligned into mod[256].
// Leaves both untouched (zero) unless the key is RSA and both numbers fit; answers the modulus
// length in bytes when it wrote them, 0 otherwise.
size_t ExportRsaKey(const mbedtls_x509_crt& crt, uint8_t* exp, uint8_t* mod) {
    if (mbedtls_pk_get_type(&crt.pk) != MBEDTLS_PK_RSA) return 0;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(crt.pk);
    if (rsa == nullptr) return 0;
    Mpi n, e;
    // Only the modulus and public exponent are exported; the private parts are passed as null.
    if (mbedtls_rsa_export(rsa, n.get(), nullptr, nullptr, nullptr, e.get()) != 0) return 0;
    const size_t modulusBytes = mbedtls_mpi_size(n.get());
    // Limits: a modulus of 1 to 256 bytes (at most 2048 bits) and an exponent of at most 3 bytes,
    // so 65537 (01 00 01) fits.
    if (modulusBytes == 0 || modulusBytes > 256 || mbedtls_mpi_size(e.get()) > 3) return 0;
    uint8_t e3[3];
    uint8_t n256[256];
    // Both numbers go to local buffers first, so exp and mod are written only when both
    // conversions succeed. mbedtls_mpi_write_binary pads on the left with zeros, so a 128-byte
    // modulus lands in mod[128..255].
    if (mbedtls_mpi_write_binary(e.get(), e3, sizeof e3) != 0) return 0;
    if (mbedtls_mpi_write_binary(n.get(), n256, sizeof n256) != 0) return 0;
    std::memcpy(exp, e3, sizeof e3);
    std::memcpy(mod, n256, sizeof n256);
    return modulusBytes;
}

// Returns an empty string when localtime_r fails, and also when strftime returns 0 because the
// result would not fit in 80 bytes.
std::string FormatLocal(time_t seconds, const std::string& format) {
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    if (localtime_r(&seconds, &tmv) == nullptr) return std::string();
    char buf[80];
    size_t n = std::strftime(buf, sizeof buf, format.c_str(), &tmv);
    return std::string(buf, n);
}

// Returns -1 for any character that is not a hex digit, so the caller can reject the pair.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- Text ----------------------------------------------------------------------------------

std::string VELM_Utils::to_upper(const std::string& text) const {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 valid arguments for toupper.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string& VELM_Utils::ltrim(std::string& text) const {
    // For an all-white-space text, find_first_not_of gives npos, and erase(0, npos) empties the
    // string.
    text.erase(0, text.find_first_not_of(kWhiteSpace));
    return text;
}

std::string& VELM_Utils::rtrim(std::string& text) const {
    // If no character is kept, last is npos and erase(0) empties the text. Otherwise the text is
    // cut after the last kept character, so "  ab \n" becomes "  ab".
    size_t last = text.find_last_not_of(kWhiteSpace);
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// rtrim runs first and ltrim then works on the same reference, so the caller's string is changed
// in place.
std::string& VELM_Utils::trim(std::string& text) const { return ltrim(rtrim(text)); }

std::string velm::Trimmed(std::string text) {
    const size_t last = text.find_last_not_of(kWhiteSpace);
    // An all-blank text returns early. Otherwise the tail is cut before the head, so " x " gives
    // "x".
    if (last == std::string::npos) return std::string();
    text.erase(last + 1);
    text.erase(0, text.find_first_not_of(kWhiteSpace));
    return text;
}

std::string VELM_Utils::ReplaceString(std::string text, const std::string& from, const std::string& to) const {
    // An empty pattern matches nowhere; the text comes back as it was.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skipping past the inserted text keeps a replacement that contains the pattern from
        // matching again. With from "-" and to "--", "a-b" gives "a--b" rather than looping.
        pos += to.size();
    }
    // Whenever the pattern is not empty, the result is trimmed, even if nothing was replaced.
    trim(text);
    return text;
}

// Only the last piece is trimmed. "a, b ,c " split on "," gives "a", " b ", "c". Empty pieces are
// kept: "a," gives "a" and "". An empty delimiter or an empty text gives exactly one piece.
std::vector<std::string> VELM_Utils::Split(const std::string& text, const std::string& delimiter) const {
    std::vector<std::string> pieces;
    size_t start = 0;
    if (!delimiter.empty()) {
        size_t pos;
        while ((pos = text.find(delimiter, start)) != std::string::npos) {
            pieces.push_back(text.substr(start, pos - start));
            start = pos + delimiter.size();
        }
    }
    std::string last = text.substr(start);
    pieces.push_back(trim(last));
    return pieces;
}

// ---- Hex and Base64 ------------------------------------------------------------------------

uint8_t* VELM_Utils::HexStringToByteArray(const std::string& hex) const {
    if (hex.size() % 2 != 0) throw std::invalid_argument("HexStringToByteArray: odd length");
    const size_t count = hex.size() / 2;
    // malloc(1) for empty input keeps the result non-null. MallocBuffer frees the buffer if a
    // later pair throws. "0aFf" gives 0x0A 0xFF.
    velm::MallocBuffer out(static_cast<uint8_t*>(std::malloc(count == 0 ? 1 : count)));
    if (!out) throw std::bad_alloc();
    for (size_t i = 0; i < count; ++i) {
        int hi = HexDigit(hex[2 * i]);
        int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("HexStringToByteArray: not a hex pair");
        out.get()[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out.release();
}

std::string VELM_Utils::ConvertToBase64(const uint8_t* bytes, size_t count) const {
    if (count == 0) return std::string();
    if (bytes == nullptr) return std::string();
    size_t needed = 0;
    // The first call has no output buffer and only reports the size needed, which includes a
    // terminating NUL. For 3 input bytes it reports 5.
    mbedtls_base64_encode(nullptr, 0, &needed, bytes, count);
    if (needed == 0) return std::string();
    std::string out(needed, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(&out[0]), out.size(), &written, bytes, count) != 0)
        return std::string();
    // written counts the Base64 characters without the NUL, so the string shrinks to 4 for 3 input
    // bytes.
    out.resize(written);
    return out;
}

int VELM_Utils::ConvertFromBase64(std::string text, uint8_t* out, size_t outCapacity) const {
    // Trimming first lets text with a trailing newline decode. A 0 result cannot tell empty input
    // from bad Base64 or too small a capacity.
    trim(text);
    if (text.empty() || out == nullptr) return 0;
    size_t written = 0;
    // mbedTLS checks the whole input and the capacity before it writes a single byte.
    if (mbedtls_base64_decode(out, outCapacity, &written, reinterpret_cast<const unsigned char*>(text.data()),
                              text.size()) != 0)
        return 0;
    // Keeps a count that would not fit in the int result from wrapping to a negative value.
    if (written > static_cast<size_t>(INT32_MAX)) return 0;
    return static_cast<int>(written);
}

std::string VELM_Utils::IntToString(int value) const { return std::to_string(value); }

std::string VELM_Utils::IntToHexString(int value) const {
    char buf[16];
    // At least two lowercase digits: 5 gives "05" and 255 gives "ff". A negative value prints as
    // its unsigned form, e.g. -1 gives "ffffffff", which fits in buf.
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned int>(value));
    return buf;
}

// ---- Time ----------------------------------------------------------------------------------

std::string VELM_Utils::GetCurrentTime(const std::string& format) const {
    // Formats in the local time zone, as GetStringFromTime does.
    return FormatLocal(std::time(nullptr), format);
}

std::string VELM_Utils::GetStringFromTime(time_t seconds, const std::string& format) const {
    return FormatLocal(seconds, format);
}

// Removes "GMT", parses with strptime, and lets mktime read the fields as local time with no
// daylight saving. Fields that strptime leaves unset stay zero. addIndiaOffset adds 19800 s, which
// is 5 h 30 min. It returns true unless an exception is thrown, whatever strptime matched.
bool VELM_Utils::GetTimeFromString(std::string text, const std::string& format, bool addIndiaOffset,
                                   time_t& out) const {
    try {
        text = ReplaceString(text, "GMT", "");
        trim(text);
        struct tm tmv;
        std::memset(&tmv, 0, sizeof tmv);
        strptime(text.c_str(), format.c_str(), &tmv);
        tmv.tm_isdst = 0;
        time_t t = std::mktime(&tmv);
        if (addIndiaOffset) t += 19800;
        out = t;
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Files ---------------------------------------------------------------------------------

bool VELM_Utils::DoesFileExists(const std::string& path) const {
    // Exists here means it can be opened for reading, so an unreadable file gives false.
    velm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

// Reads in 8 KiB chunks and retries on EINTR. Any other read error ends the loop and keeps what
// was read. The text stops at the first NUL byte. A file that cannot be opened gives the same
// empty string as an empty file.
std::string VELM_Utils::ReadDataFromFile(const std::string& path) const {
    velm::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::string();
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
        if (nul != nullptr) {
            data.append(buf, static_cast<size_t>(nul - buf));
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

bool VELM_Utils::WriteDataToFile(const std::string& path, const uint8_t* bytes, size_t count) const {
    // Creates the file with mode 0644 (before the umask) or truncates it, so old contents are lost
    // even if the write then fails.
    velm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    return velm::WriteAll(fd.get(), bytes, count);
}

// ---- UIDAI certificates --------------------------------------------------------------------

namespace {

// The validity end of a DER certificate; false when the bytes are not one certificate.
bool ReadValidTo(const uint8_t* der, size_t length, mbedtls_x509_time& out) {
    // The parsed certificate is freed on return; only the copied valid_to survives.
    ParsedCertificate cert;
    if (!cert.Parse(der, length)) return false;
    out = cert.crt().valid_to;
    return true;
}

}  // namespace

std::string VELM_Utils::ReadCertificateExpiry(const uint8_t* der, size_t length) const {
    mbedtls_x509_time to;
    if (!ReadValidTo(der, length, to)) return std::string();
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    // The stored UTC fields are shifted by 5 h 30 min, and mktime normalises any overflow. For
    // example, 2030-12-31 20:00 becomes hour 25, minute 30, which mktime rolls to 2031-01-01
    // 01:30. Since FormatLocal reads the result back in local time, the output is "20310101".
    tmv.tm_year = to.year - 1900;
    tmv.tm_mon = to.mon - 1;
    tmv.tm_mday = to.day;
    tmv.tm_hour = to.hour + 5;
    tmv.tm_min = to.min + 30;
    tmv.tm_sec = to.sec;
    tmv.tm_isdst = -1;
    time_t t = std::mktime(&tmv);
    return FormatLocal(t, "%Y%m%d");
}

bool velm::ReadCertificateNotAfter(const uint8_t* der, size_t length, time_t& out) {
    mbedtls_x509_time v;
    if (!ReadValidTo(der, length, v)) return false;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    tmv.tm_year = v.year - 1900;
    tmv.tm_mon = v.mon - 1;
    tmv.tm_mday = v.day;
    tmv.tm_hour = v.hour;
    tmv.tm_min = v.min;
    tmv.tm_sec = v.sec;
    // timegm reads the fields as UTC, so the result does not depend on the local time zone. Its -1
    // error value is treated as failure.
    const time_t t = timegm(&tmv);
    if (t == static_cast<time_t>(-1)) return false;
    out = t;
    return true;
}

uint8_t* VELM_Utils::ReadCertificatePublicKeyData(const uint8_t* der, size_t length) const {
    // The record is zero-filled. A certificate that does not parse or is not RSA still returns an
    // all-zero record; null comes back only when allocation fails.
    velm::MallocBuffer record(static_cast<uint8_t*>(std::calloc(1, kPublicKeyRecordSize)));
    if (!record) return nullptr;
    ParsedCertificate cert;
    if (cert.Parse(der, length) && mbedtls_pk_get_type(&cert.crt().pk) == MBEDTLS_PK_RSA) {
        const mbedtls_x509_time& to = cert.crt().valid_to;
        // Byte 0: the characters from the third on (at most two) of the decimal text of
        // (year - 1900); for 2000-2099 that is the last digit of the year.
        std::string yearText = std::to_string(to.year - 1900);
        std::string tail = yearText.size() > 2 ? yearText.substr(2, 2) : std::string();
        // Layout: byte 1 is the month counted from 0, byte 2 the day, byte 3 zero, bytes 4-6 the
        // exponent, and bytes 7-262 the modulus.
        uint8_t* r = record.get();
        r[0] = static_cast<uint8_t>(tail.empty() ? 0 : std::strtol(tail.c_str(), nullptr, 10));
        r[1] = static_cast<uint8_t>(to.mon - 1);
        r[2] = static_cast<uint8_t>(to.day);
        r[3] = 0;
        ExportRsaKey(cert.crt(), r + 4, r + 7);
    }
    return record.release();
}

uint8_t* VELM_Utils::ReadCertificatePublicKeyDataEx(const std::string& base64) const {
    // The decoded certificate must fit in 4096 bytes; a larger one fails to decode and gives null.
    std::vector<uint8_t> der(4096);
    int n = ConvertFromBase64(base64, der.data(), der.size());
    if (n <= 0) return nullptr;
    velm::MallocBuffer record(static_cast<uint8_t*>(std::calloc(1, kShortPublicKeyRecordSize)));
    if (!record) return nullptr;
    ParsedCertificate cert;
    // Byte 0 stays zero, the exponent goes to bytes 1-3 and the modulus to bytes 4-259. If parsing
    // fails, the zero-filled record is still returned.
    if (cert.Parse(der.data(), static_cast<size_t>(n))) ExportRsaKey(cert.crt(), record.get() + 1, record.get() + 4);
    return record.release();
}

velm::Expected<velm::UidaiKey> VELM_Utils::ReadUsableUidaiKey(const std::string& base64, time_t now) const {
    using velm::Errc;
    using velm::Error;
    // The checks run in order: blank text, Base64, X.509, RSA key size, readable expiry, then
    // expiry against now. The first one that fails gives the error.
    if (velm::Trimmed(base64).empty()) return Error(Errc::not_found, "no certificate");
    std::vector<uint8_t> der(4096);
    const int n = ConvertFromBase64(base64, der.data(), der.size());
    if (n <= 0) return Error(Errc::malformed, "the certificate is not Base64");
    ParsedCertificate cert;
    if (!cert.Parse(der.data(), static_cast<size_t>(n)))
        return Error(Errc::malformed, "the certificate does not parse as X.509");
    velm::UidaiKey key;
    // Zero-filling first keeps byte 0 and the left padding zero, because ExportRsaKey writes only
    // right-aligned numbers.
    key.block.assign(kShortPublicKeyRecordSize, 0);
    key.modulusBytes = ExportRsaKey(cert.crt(), key.block.data() + 1, key.block.data() + 4);
    if (key.modulusBytes == 0) return Error(Errc::malformed, "the certificate holds no RSA key of at most 2048 bits");
    time_t notAfter = 0;
    if (!velm::ReadCertificateNotAfter(der.data(), static_cast<size_t>(n), notAfter))
        return Error(Errc::malformed, "the certificate has no readable expiry");
    // A notAfter equal to now is still accepted. If gmtime_r fails, the message has an empty date.
    if (notAfter < now) {
        struct tm utc;
        char day[32] = "";
        if (gmtime_r(&notAfter, &utc) != nullptr) std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
        return Error(Errc::refused, std::string("the certificate expired on ") + day);
    }
    key.notAfter = notAfter;
    return key;
}
