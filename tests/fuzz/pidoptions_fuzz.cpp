// PidOptions validation and the Demo encoder on arbitrary documents: the option record always
// has its twelve fields and an error code, and the encoder never writes past its buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/CoreDemo.h"
#include "core/CorePidOptions.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> positions;
    const std::vector<std::string> record = velm::pidoptions::Validate(xml, positions);
    FUZZ_CHECK(record.size() == velm::pidoptions::kFieldCount);
    FUZZ_CHECK(!record[velm::pidoptions::kErrCode].empty());
    // Requested positions are known position names.
    for (const std::string& p : positions) {
        bool known = false;
        for (const char* name : velm::pidoptions::kPositionNames) known = known || p == name;
        FUZZ_CHECK(known);
    }

    // The Demo element of the document, and the document itself as a Demo, through the
    // encoder; guard bytes behind the buffer must stay untouched.
    for (const std::string& demo : {record[velm::pidoptions::kDemo], xml}) {
        (void)velm::pidoptions::IsUsableDemo(demo);
        constexpr size_t kGuard = 64;
        std::vector<uint8_t> buffer(velm::demo::kDemoBufferSize + kGuard, 0xA5);
        const int n = velm::demo::EncodeDemo(demo, buffer.data(), velm::demo::kDemoBufferSize);
        FUZZ_CHECK(n >= -10 && n <= static_cast<int>(velm::demo::kDemoBufferSize));
        for (size_t i = velm::demo::kDemoBufferSize; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == 0xA5);
    }
    return 0;
}
