// What the firmware code reads from outside: zip directories of packages, update lists, rule
// lines and version readings. An accepted package lists only plain file names inside its
// data; a planned download always has a safe local file name.
#include <cstdint>
#include <string>

#include "core/CoreFirmwareCheck.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/PackageArchive.h"
#include "fuzz_check.h"
#include "net/VELM_HTTP_Helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fw = velm::firmware;
    auto entries = fw::ReadZipDirectory(data, size);
    if (entries) {
        for (const fw::ZipEntry& e : *entries) FUZZ_CHECK(e.name.size() <= size);
        if (fw::CheckPackageEntries(*entries, fw::ArchiveLimits()))
            for (const fw::ZipEntry& e : *entries) FUZZ_CHECK(velm::net::IsSafeFileName(e.name) && !e.isLink);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const velm::core::ScannerFacts& facts :
         {velm::core::ScannerFacts{false, false, "TR460U L1", "1.23"}, velm::core::ScannerFacts{true, true, "", ""}}) {
        const velm::core::UpdatePlan plan = velm::core::PlanFirmwareUpdate(text, facts);
        for (const auto& step : plan.steps)
            if (step.action == velm::core::UpdateAction::Download) FUZZ_CHECK(velm::net::IsSafeFileName(step.localName));
    }
    auto list = velm::core::ExtractUpdateList(text);
    if (list) FUZZ_CHECK(list->size() <= 2048);
    auto rule = fw::ParseUpgradeRule(text);
    if (rule) FUZZ_CHECK(rule->fromList.size() < size);
    (void)fw::VersionFromInfoString(text);
    (void)fw::VersionFromOemVersion(data, size);
    return 0;
}
