// The self-update's inputs from the server and from its own files: the key files, the version
// decision, the checksum, release names and the archiver's listing. Nothing an archive lists
// that would leave the installation directory is ever accepted.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "update/UpdateRules.h"

using namespace velm::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const KeyValues server = ParseKeyFile(text, kServerKeys);
    const KeyValues client = ParseKeyFile(text, kClientKeys);
    for (const auto& kv : server) FUZZ_CHECK(kv.second.find('\n') == std::string::npos);
    const auto get = [](const KeyValues& m, const char* k) {
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
    };
    const auto required = IsUpdateRequired(get(client, "MAJOR_VER"), get(client, "MINOR_VER"), get(server, "MAJOR_VER"),
                                           get(server, "MINOR_VER"));
    if (required) FUZZ_CHECK(ParseVersionNumber(get(server, "MAJOR_VER")).has_value());
    (void)ChecksumMatches(get(server, "CHECKSUM"), text);
    const std::string name = get(server, "FILENAME");
    if (IsReleaseArchiveName(name)) {
        FUZZ_CHECK(name.find('/') == std::string::npos && name != ".." && !IsBackupFileName(name));
    }
    // A rewrite of the client file keeps the key readable with its new value.
    const std::string rewritten = ReplaceKeyLine(text, "DOWNLOADING_STAT", "F");
    FUZZ_CHECK(ParseKeyFile(rewritten, {"DOWNLOADING_STAT"}).count("DOWNLOADING_STAT") == 1);

    const auto listing = ParseTarListing(text);
    if (listing && CheckArchiveEntries(*listing)) {
        for (const ArchiveEntry& e : *listing) {
            FUZZ_CHECK(!e.name.empty() && e.name[0] != '/');
            FUZZ_CHECK(e.name != ".." && e.name.rfind("../", 0) != 0 && e.name.find("/../") == std::string::npos);
            if (e.type == 'l' || e.type == 'h') FUZZ_CHECK(!e.link.empty() && e.link[0] != '/');
        }
    }
    (void)Printable(text);
    return 0;
}
