// What the firmware code reads from outside: package archives, update lists, rule lines and
// version readings. An accepted package lists only plain, unique file names within the caps;
// a planned download always has a safe local file name.
#include <cstdint>
#include <set>
#include <string>

#include "core/CoreFirmwareCheck.h"
#include "firmware/FirmwarePackage.h"
#include "firmware/PackageArchive.h"
#include "fuzz_check.h"
#include "net/VELM_HTTP_Helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fw = velm::firmware;
    const fw::ArchiveLimits limits;
    auto members = velm::archive::CheckListing(velm::archive::Source::Memory(data, size), fw::PackageRules(limits));
    if (members) {
        std::set<std::string> names;
        for (const velm::archive::Member& m : *members) {
            FUZZ_CHECK(velm::net::IsSafeFileName(m.name) && !m.directory);
            FUZZ_CHECK(names.insert(m.name).second);
            FUZZ_CHECK(m.listedSize <= (m.name.find(".ssrec") != std::string::npos ? limits.maxImageBytes
                                                                                      : limits.maxSmallFileBytes));
        }
        FUZZ_CHECK(members->size() <= limits.maxEntries);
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
