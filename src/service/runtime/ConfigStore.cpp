// Installation directories and the encrypted configuration store "config_data".
//
// The store file is one Base64 text; decoded, it is the plaintext "KEY:VALUE\n" lines padded
// with blanks to a multiple of 16 bytes and encrypted block by block with AES-128-ECB under
// the provisioned store key. Every read decodes the file anew; every write rewrites it.
// Writes are serialised by one process-wide mutex and replace the file atomically (temporary
// file in the same directory, fsync, rename, fsync of the directory), so a crash or a
// concurrent writer never leaves a torn or stale store behind.
#include "service/ConfigStore.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "service/AtomicFile.h"
#include "service/LockOrder.h"
#include "service/Profile.h"
#include "service/VELM_Utils.h"
#include "velm_provision.h"

static_assert(sizeof(velm::provision::kConfigStoreKey) == 16, "the store key is an AES-128 key");

void AES128_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    uint8_t in[16];
    std::memcpy(in, input, sizeof in);
    if (mbedtls_aes_setkey_enc(&ctx, key, 128) != 0 || mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in, output) != 0)
        std::memset(output, 0, 16);
    mbedtls_aes_free(&ctx);
}

void AES128_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    uint8_t in[16];
    std::memcpy(in, input, sizeof in);
    if (mbedtls_aes_setkey_dec(&ctx, key, 128) != 0 || mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, in, output) != 0)
        std::memset(output, 0, 16);
    mbedtls_aes_free(&ctx);
}

namespace {

using StoreMutexType = velm::RankedMutex<std::mutex, velm::LockRank::ConfigStore>;

StoreMutexType& StoreMutex() {
    static StoreMutexType m;
    return m;
}

std::string StorePath() { return velm::profile::InstallPath("config_data"); }

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0775) == 0 || IsDirectory(path); }

// The decrypted plaintext of the store file; empty when it is missing, empty or does not decode.
std::string ReadPlaintext(const VELM_Utils& utils) { return velm::store::Decode(utils.ReadDataFromFile(StorePath())); }

}  // namespace

bool VELM_Utils::CreateDirectories() const {
    const std::string root = velm::profile::Get().installDir;
    if (!IsDirectory(root)) {
        return MakeDirectory(root) && MakeDirectory(root + "/Logs") && MakeDirectory(root + "/Firmware");
    }
    bool ok = true;
    if (!IsDirectory(root + "/Logs")) ok = MakeDirectory(root + "/Logs") && ok;
    if (!IsDirectory(root + "/Firmware")) ok = MakeDirectory(root + "/Firmware") && ok;
    return ok;
}

// ---- Store format ----------------------------------------------------------------------------

namespace velm::store {
namespace {

// The key of one line: the text before its first ":"; lines without ":" have no key.
bool LineHasKey(const std::string& line, const std::string& key) {
    size_t colon = line.find(':');
    return colon != std::string::npos && line.compare(0, colon, key) == 0 && colon == key.size();
}

// Calls fn(line) for each LF-separated line of plain.
template <class Fn>
void ForEachLine(const std::string& plain, Fn&& fn) {
    size_t start = 0;
    while (start < plain.size()) {
        size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        if (!fn(plain.substr(start, end - start))) return;
        start = end + 1;
    }
}

}  // namespace

std::string Decode(const std::string& encoded) {
    if (encoded.empty()) return std::string();
    std::vector<uint8_t> decoded(VELM_Utils::kMaxStoreBytes);
    int n = VELM_Utils().ConvertFromBase64(encoded, decoded.data(), decoded.size());
    if (n <= 0) return std::string();
    const size_t blocks = static_cast<size_t>(n) / 16;
    for (size_t b = 0; b < blocks; ++b)
        AES128_ECB_decrypt(&decoded[b * 16], velm::provision::kConfigStoreKey, &decoded[b * 16]);
    std::string plain(reinterpret_cast<const char*>(decoded.data()), blocks * 16);
    size_t end = plain.find_last_not_of(' ');
    plain.erase(end == std::string::npos ? 0 : end + 1);
    return plain;
}

std::string Encode(std::string plain) {
    if (plain.size() % 16 != 0) plain.append(16 - plain.size() % 16, ' ');
    // A store larger than the reader's buffer could never be read back.
    if (plain.size() > VELM_Utils::kMaxStoreBytes) return std::string();
    for (size_t b = 0; b < plain.size(); b += 16) {
        uint8_t* block = reinterpret_cast<uint8_t*>(&plain[b]);
        AES128_ECB_encrypt(block, velm::provision::kConfigStoreKey, block);
    }
    return VELM_Utils().ConvertToBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
}

std::string Lookup(const std::string& plain, const std::string& key) {
    std::string value;
    ForEachLine(plain, [&](const std::string& line) {
        if (!LineHasKey(line, key)) return true;
        value = line.substr(key.size() + 1);
        return false;
    });
    return value;
}

bool ValidEntries(std::vector<std::pair<std::string, std::string>>& entries) {
    for (auto& e : entries) {
        e.second = e.second.substr(0, e.second.find('\0'));
        if (e.first.empty() || e.first.find_first_of(":\n\0", 0, 3) != std::string::npos ||
            e.second.find('\n') != std::string::npos)
            return false;
    }
    return true;
}

std::string Replace(const std::string& plain, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Every line of a key written goes, so the ones appended below are the only ones left,
    // at the end of the store in the order given.
    std::string next;
    ForEachLine(plain, [&](const std::string& line) {
        bool written = false;
        for (const auto& e : entries) written = written || LineHasKey(line, e.first);
        if (!written) {
            next += line;
            next += '\n';
        }
        return true;
    });
    for (const auto& e : entries) {
        next += e.first;
        next += ':';
        next += e.second;
        next += '\n';
    }
    return next;
}

}  // namespace velm::store

// ---- Store file ------------------------------------------------------------------------------

std::string VELM_Utils::ReadParameterFromConfigFile(const std::string& key) const {
    try {
        std::string plain;
        {
            std::lock_guard<StoreMutexType> lock(StoreMutex());
            plain = ReadPlaintext(*this);
        }
        return velm::store::Lookup(plain, key);
    } catch (...) {
    }
    return std::string();
}

void VELM_Utils::WriteParameterDataToConfigFile(const std::string& key, const std::string& value) const {
    WriteParametersToConfigFile({{key, value}});
}

void VELM_Utils::WriteParametersToConfigFile(const std::vector<std::pair<std::string, std::string>>& entries) const {
    try {
        // A key with ":" or a line break, or a value with a line break, would forge or corrupt
        // other lines of the store: refused, and then nothing of the batch is written.
        std::vector<std::pair<std::string, std::string>> clean = entries;
        if (clean.empty() || !velm::store::ValidEntries(clean)) return;

        std::lock_guard<StoreMutexType> lock(StoreMutex());
        const std::string plain = ReadPlaintext(*this);
        const std::string next = velm::store::Replace(plain, clean);
        // Nothing changes (same lines in the same order): the disk is not touched.
        if (next == plain + "\n" || next == plain) return;
        // A store that would outgrow the reader's limit keeps the old contents.
        const std::string encoded = velm::store::Encode(next);
        if (encoded.empty()) return;
        // The store holds the proxy password: owner only.
        (void)velm::WriteFileAtomically(StorePath(), encoded, 0600);
    } catch (...) {
    }
}
