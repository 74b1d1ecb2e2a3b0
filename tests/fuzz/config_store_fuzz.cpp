// The configuration store file: any text decodes to lines or to nothing, and whatever lines
// are stored come back unchanged after a write.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "service/ConfigStore.h"
#include "service/VELM_Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string plain = velm::store::Decode(text);
    FUZZ_CHECK(plain.size() <= VELM_Utils::kMaxStoreBytes);
    (void)velm::store::Lookup(plain, "USE_PROXY");

    // The input as a key and a value: a valid entry written into the decoded store reads back.
    const size_t cut = size / 2;
    std::vector<std::pair<std::string, std::string>> entries = {{text.substr(0, cut), text.substr(cut)}};
    if (!velm::store::ValidEntries(entries)) return 0;
    const std::string next = velm::store::Replace(plain, entries);
    const std::string encoded = velm::store::Encode(next);
    if (encoded.empty()) {
        FUZZ_CHECK(next.size() > VELM_Utils::kMaxStoreBytes - 15);
        return 0;
    }
    const std::string back = velm::store::Decode(encoded);
    FUZZ_CHECK(velm::store::Lookup(back, entries[0].first) == entries[0].second);
    return 0;
}
