// S-record lines: the tokenizer either reads a record whose parts fit its line or says why
// not; a parser fed the input line by line never stores outside its image, and its offsets
// stay inside what it stored.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/srec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> image(64, 0xFF);
    SrecParser* counting = srecCreateParser(nullptr, 0, 0);
    SrecParser* storing = srecCreateParser(image.data(), static_cast<uint32_t>(image.size()), 0x1000);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        SrecRecord record;
        const char* reason = nullptr;
        const SrecTokenResult r = srecTokenize(line.c_str(), &record, &reason);
        if (r == SREC_TOKEN_MALFORMED) FUZZ_CHECK(reason != nullptr);
        if (r == SREC_TOKEN_RECORD) {
            FUZZ_CHECK(record.type <= 9 && record.dataLength < 256);
            FUZZ_CHECK(record.count == record.dataLength + typeToAddressBytes[record.type] + 1u);
            FUZZ_CHECK(std::strlen(line.c_str()) >= 4 + 2 * record.count);
            // Only records that would be stored silently reach the parsers (the others print).
            if (record.checksum == record.computedChecksum && record.type >= 1 && record.type <= 3) {
                srecParse(counting, line.c_str());
                if (record.address >= 0x1000 && record.address - 0x1000 + record.dataLength <= image.size())
                    FUZZ_CHECK(srecParse(storing, line.c_str()));
            }
        }
    }
    uint32_t low = 0, high = 0;
    if (srecGetLowestOffset(storing, &low) && srecGetHighestOffset(storing, &high)) FUZZ_CHECK(high < image.size());
    srecDestroyParser(counting);
    srecDestroyParser(storing);
    return 0;
}
