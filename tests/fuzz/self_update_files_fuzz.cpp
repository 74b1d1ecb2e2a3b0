// The self-update's inputs from the server and from its own files: the key files, the version
// decision, the checksum, release names and the journal of a release being installed. Nothing
// a journal names that would leave the installation directory is ever accepted.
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

    // A checksum matches only when its form names a digest.
    if (ChecksumMatches(get(server, "CHECKSUM"), text)) FUZZ_CHECK(DigestForChecksum(get(server, "CHECKSUM")).has_value());
    // An accepted journal only moves relative, normalised names outside the installation's state,
    // and reads back the same.
    const auto journal = ParseJournal(text);
    if (journal) {
        for (const std::string& f : journal->files) {
            FUZZ_CHECK(!f.empty() && f[0] != '/' && !IsInstallationState(f));
            FUZZ_CHECK(f != ".." && f.rfind("../", 0) != 0 && f.find("/../") == std::string::npos);
        }
        const auto again = ParseJournal(FormatJournal(*journal));
        FUZZ_CHECK(again && again->files == journal->files && again->record == journal->record);
    }
    (void)Printable(text);
    return 0;
}
