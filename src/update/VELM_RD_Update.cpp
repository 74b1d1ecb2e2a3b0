/*
 * Runs the service's self-update in two phases. The check reads the local client record and the
 * server's key file, then decides whether a newer release with an acceptable archive name is
 * published. The apply phase is a sequence of named steps: a download that must pass the checksum,
 * signature and entry checks, then a backup, a transactional install and a restart marker.
 * ProcessForRDUpdate runs both phases on the caller's thread, while ProcessForRDUpdateAtStartup
 * hands the apply phase to a detached thread. The atomic running_ flag admits one update at a time
 * and gives its holder server_, client_ and backupPath_. threadMutex_, threadDone_ and
 * backgroundActive_ let the destructor and other callers wait for that thread.
 */
#include "update/VELM_RD_Update.h"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "net/VELM_HTTP_Helper.h"
#include "service/AtomicFile.h"
#include "service/BusyFlag.h"
#include "service/Commons.h"
#include "service/Logger.h"
#include "service/Profile.h"
#include "service/Steps.h"
#include "service/Threads.h"
#include "service/VELM_Utils.h"
#include "update/ReleaseArchive.h"
#include "velm_provision.h"

using velm::update::KeyValues;

namespace {

// Bare name of the client record; ClientFilePath resolves it under the installation path.
constexpr const char* kClientFile = "velm_client.txt";
// Shared by every check failure that leaves the server's key file unread or incomplete.
constexpr const char* kNotHosted = "RD update is not hosted on server or can't check status due to network issue.";
// Shared by the download failures (checksum kind, transfer, digest mismatch), so the notification
// does not tell them apart; the log line does.
constexpr const char* kDownloadFailed = "Can't download update file from server.";

// A failure of the update: an ERROR log line and the same text as an "ERR:" notification.
void Fail(const std::string& message) {
    Logger::log(ERROR, message);
    Commons::ShowNotification("ERR:" + message);
}

// Runs fn, reporting what escapes it.
template <class Fn>
void Guarded(Fn&& fn) {
    // Nothing thrown by a check or apply leaves here, so callers always reach the code after
    // Guarded, such as the flag release on the start-up path.
    try {
        fn();
    } catch (const std::exception& e) {
        Fail(std::string("Error while processing RD Service update: ") + e.what());
    } catch (...) {
        Fail("Error while processing RD Service update: Fatal Error");
    }
}

std::string ClientFilePath() { return velm::profile::InstallPath(kClientFile); }

// Removes what interrupted downloads of `name` left behind (".<name>.XXXXXX").
void RemoveStaleDownloads(const std::string& dir, const std::string& name) {
    // A directory that can't be listed is not an error; stale files then just stay until a later
    // run.
    const velm::Expected<std::vector<std::string>> names = velm::update::ListDirectory(dir);
    if (!names) return;
    const std::string prefix = "." + name + ".";
    for (const std::string& n : *names) {
        // Only names of exactly prefix plus six characters are removed. For name "r.zip" the
        // prefix ".r.zip." has 7 characters, so ".r.zip.a1B2c3" (13) goes while ".r.zip.old" (10)
        // is kept.
        if (n.size() == prefix.size() + 6 && n.compare(0, prefix.size(), prefix) == 0)
            (void)::unlink((dir + "/" + n).c_str());
    }
}

}  // namespace

// Delegates with the provisioned signature requirement; the three-argument form lets tests choose
// it.
VELM_RD_Update::VELM_RD_Update(VELM_HTTP_Helper* http, VELM_Utils* utils)
    : VELM_RD_Update(http, utils, velm::provision::kReleaseSignatureRequired) {}

VELM_RD_Update::VELM_RD_Update(VELM_HTTP_Helper* http, VELM_Utils* utils, bool signatureRequired)
    : http_(http), utils_(utils), signatureRequired_(signatureRequired) {}

// A detached apply thread captures this, so the object must outlive it; destruction blocks until
// backgroundActive_ clears.
VELM_RD_Update::~VELM_RD_Update() { WaitForBackgroundUpdate(); }

void VELM_RD_Update::WaitForBackgroundUpdate() {
    std::unique_lock<std::mutex> lock(threadMutex_);
    // The predicate returns at once when nothing runs in the background and guards against
    // spurious wake-ups.
    threadDone_.wait(lock, [this] { return !backgroundActive_; });
}

void VELM_RD_Update::ProcessForRDUpdate() {
    // held() false means another update already has running_; this call then changes nothing and
    // only reports.
    velm::BusyFlagGuard busy(running_);
    if (!busy.held()) {
        Fail("RD update is already in progress.");
        return;
    }
    Guarded([&] {
        // The apply phase runs only after the check said yes, and both run under one Guarded so a
        // throw in either is reported alike.
        if (CheckForRelease(http_)) ApplyRelease();
    });
}

void VELM_RD_Update::ProcessForRDUpdateAtStartup(VELM_HTTP_Helper* quick) {
    // A plain exchange instead of a guard, because who releases the flag depends on the outcome:
    // this function if nothing is installed or no thread starts, otherwise the thread.
    if (running_.exchange(true)) {
        Fail("RD update is already in progress.");
        return;
    }
    // The flag is taken; whoever ends the update lets it go.
    bool install = false;
    // The short-limit client is used only for the check; the download later always goes through
    // http_.
    Guarded([&] { install = CheckForRelease(quick != nullptr ? quick : http_); });
    if (!install) {
        velm::ReleaseBusyFlag(running_);
        return;
    }
    // Detached: the process may end while it runs (the service stops with _exit); whoever
    // needs it finished waits for its end instead.
    std::unique_lock<std::mutex> lock(threadMutex_);
    backgroundActive_ = true;
    const velm::Status started = velm::StartDetachedThread("velm-update", [this] {
        {
            // Scoped so running_ is handed back before backgroundActive_ clears and waiters wake;
            // a woken waiter then sees UpdateRunning() false.
            velm::BusyFlagGuard held(running_, true);
            Guarded([&] { ApplyRelease(); });
        }
        // Blocks until the starting call has released threadMutex_.
        std::lock_guard<std::mutex> done(threadMutex_);
        backgroundActive_ = false;
        threadDone_.notify_all();
    });
    if (started) {
        Logger::log(INFO, "RD Service update continues in the background.");
    } else {
        // Still under threadMutex_, and no thread exists to clear it, so waiters never block on a
        // thread that never ran.
        backgroundActive_ = false;
        // Without a thread the download would hold up the start: it is left to the next check.
        velm::ReleaseBusyFlag(running_);
        Fail("Can't run the RD update in the background: " + started.error().message());
    }
}

// A missing key reads as the empty string; callers treat empty as absent.
std::string VELM_RD_Update::Value(const KeyValues& values, const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

bool VELM_RD_Update::ReadServerFileContent(VELM_HTTP_Helper* http) {
    // If both the argument and http_ are null, the text stays empty, no key gets a value and the
    // check fails as not hosted.
    VELM_HTTP_Helper* client = http != nullptr ? http : http_;
    const std::string text =
        client != nullptr ? client->GetDataFromServer(velm::net::ServerUrl(velm::net::kRdUpdateServerFilePath)) : "";
    // server_ is replaced whole, so keys from an earlier read never survive a failed fetch.
    server_ = velm::update::ParseKeyFile(text, velm::update::kServerKeys);
    for (const std::string& key : velm::update::kServerKeys)
        if (Value(server_, key).empty()) return false;
    return true;
}

bool VELM_RD_Update::ReadClientFile() {
    const std::string path = ClientFilePath();
    const bool exists = utils_->DoesFileExists(path);
    // A missing file parses as empty text, so the client versions are empty when handed to
    // IsUpdateRequired.
    client_ = velm::update::ParseKeyFile(exists ? utils_->ReadDataFromFile(path) : "", velm::update::kClientKeys);
    if (!exists) client_["TIME_LAPSE"] = "0";
    return exists;
}

void VELM_RD_Update::UpdateParamValue(const std::string& key, const std::string& value) {
    const std::string path = ClientFilePath();
    // Without a client file the update runs unrecorded: DOWNLOADING_STAT and BACKUP_FNAME are not
    // written.
    if (!utils_->DoesFileExists(path)) return;
    // Only the line of key is rewritten; the other lines keep their text.
    const std::string text = velm::update::ReplaceKeyLine(utils_->ReadDataFromFile(path), key, value);
    // A failed write is logged only; the caller goes on as if the key were recorded.
    if (const velm::Status s = velm::WriteFileAtomically(path, text, 0644); !s)
        Logger::log(ERROR, "Can't update " + key + " in the RD update record: " + s.error().message());
}

bool VELM_RD_Update::BackupExistingFiles() {
    const std::string dir = velm::profile::Get().installDir;
    // The name carries the second-resolution timestamp from GetCurrentTime.
    const std::string path = dir + "/" + velm::update::BackupFileName(GetCurrentTime());
    if (const velm::Status s = velm::update::CreateBackup(dir, path); !s) {
        Logger::log(ERROR, "Backup of the installed files failed: " + s.error().message());
        return false;
    }
    // Set only once the backup is complete; SuccessEntryText prefers it to the value read from the
    // client file.
    backupPath_ = path;
    UpdateParamValue("BACKUP_FNAME", path);
    return true;
}

std::string VELM_RD_Update::SuccessEntryText() const {
    velm::update::SuccessEntry e;
    e.lastCheck = GetCurrentTime();
    e.major = Value(server_, "MAJOR_VER");
    e.minor = Value(server_, "MINOR_VER");
    e.checksum = Value(server_, "CHECKSUM");
    e.fileName = Value(server_, "FILENAME");
    // When this run took no backup (backupPath_ empty), the backup named by the earlier record is
    // carried into the new one.
    e.backupName = backupPath_.empty() ? Value(client_, "BACKUP_FNAME") : backupPath_;
    e.fileSize = Value(server_, "FILESIZE");
    return velm::update::FormatSuccessEntry(e);
}

bool VELM_RD_Update::MakeSuccessEntryInClient() {
    // The whole record is replaced by the ten lines built from this run's values, not merged with
    // the old file.
    if (const velm::Status s = velm::WriteFileAtomically(ClientFilePath(), SuccessEntryText(), 0644); !s) {
        Logger::log(ERROR, "Can't write the RD update record: " + s.error().message());
        return false;
    }
    return true;
}

std::string VELM_RD_Update::GetCurrentTime() const { return utils_->GetCurrentTime("%Y%m%d%H%M%S"); }

bool VELM_RD_Update::CheckForRelease(VELM_HTTP_Helper* http) {
    Commons::ShowNotification("Checking RD Service update.");
    // A backup path from an earlier run must not be recorded as this run's backup.
    backupPath_.clear();
    // The result is ignored: a first install with no client file still goes on to compare
    // versions.
    ReadClientFile();
    if (!ReadServerFileContent(http)) {
        Fail(kNotHosted);
        return false;
    }
    const velm::Expected<bool> required =
        velm::update::IsUpdateRequired(Value(client_, "MAJOR_VER"), Value(client_, "MINOR_VER"),
                                       Value(server_, "MAJOR_VER"), Value(server_, "MINOR_VER"));
    // An error here means a version did not parse; false without error means the installed release
    // is current.
    if (!required) {
        Logger::log(ERROR, "RD update check: " + required.error().message());
        Fail("RD update version on server is not a number.");
        return false;
    }
    if (!*required) {
        Fail("RD update is not required.");
        return false;
    }
    // Trimmed the same way as in ApplyRelease, so the checked name is the one later used in the
    // URL and path.
    const std::string name = velm::Trimmed(Value(server_, "FILENAME"));
    // The name becomes a path component under the install directory and part of the download URL,
    // so it is vetted before either use.
    if (!velm::update::IsReleaseArchiveName(name)) {
        Logger::log(ERROR, "RD update check: unacceptable archive name \"" + velm::update::Printable(name) + "\"");
        Fail("RD update file name on server is not acceptable.");
        return false;
    }
    return true;
}

bool VELM_RD_Update::DownloadRelease(const std::string& name, const std::string& archivePath) {
    const std::string dir = velm::profile::Get().installDir;
    // The published checksum says which digest it is; one that says none is refused at once.
    const velm::Expected<velm::update::DigestKind> kind = velm::update::DigestForChecksum(Value(server_, "CHECKSUM"));
    if (!kind) {
        Logger::log(ERROR, "RD update check: " + kind.error().message());
        Fail(kDownloadFailed);
        return false;
    }
    // Partial files left by earlier interrupted downloads of the same name are removed first.
    RemoveStaleDownloads(dir, name);
    if (http_ == nullptr ||
        !http_->DownloadFileFromServer(velm::net::ServerUrl(velm::net::kRdUpdateDownloadPath) + name, archivePath)) {
        Fail(kDownloadFailed);
        return false;
    }
    // Nothing is kept that does not match what the server published.
    const velm::Expected<std::string> digest = velm::update::DigestOfFile(archivePath, *kind);
    // A digest that can't be computed and one that differs end alike: the archive is removed
    // before anything else looks at it.
    if (!digest || !velm::update::ChecksumMatches(Value(server_, "CHECKSUM"), *digest)) {
        Logger::log(ERROR, digest ? std::string("Checksum (") + velm::update::DigestName(*kind) +
                                        ") of the downloaded update file does not match the published one."
                                  : "Can't compute the checksum of the update file: " + digest.error().message());
        (void)::unlink(archivePath.c_str());
        Fail(kDownloadFailed);
        return false;
    }
    // CheckSignature reports its own failures; only the archive is removed here.
    if (!CheckSignature(name, archivePath)) {
        (void)::unlink(archivePath.c_str());
        return false;
    }
    // The entry check runs last, on an archive whose bytes already match the published checksum.
    const auto members = velm::update::CheckRelease(archivePath);
    if (!members) {
        Logger::log(ERROR, "RD update patch refused: " + members.error().message());
        (void)::unlink(archivePath.c_str());
        Fail("RD update patch refused: it would write outside the installation directory or can't be read.");
        return false;
    }
    for (const auto& m : *members)
        if (m.leftOut)
            Logger::log(WARNING, "RD update patch: " + velm::update::Printable(m.name) +
                                     " belongs to this installation and is left as it is.");
    // Left-out members are only logged; they do not refuse the release.
    return true;
}

bool VELM_RD_Update::CheckSignature(const std::string& name, const std::string& archivePath) {
    // An empty answer counts as no published signature, whether the file is absent or the request
    // failed.
    const std::string signature =
        http_->GetDataFromServer(velm::net::ServerUrl(velm::net::kRdUpdateDownloadPath) + name + ".sig");
    // Unsigned accepts without checking, Refuse ends the update, and Verify falls through to the
    // check below.
    switch (velm::update::SignaturePolicy(!signature.empty(), signatureRequired_)) {
        case velm::update::SignatureStep::Unsigned:
            Logger::log(INFO, "RD update patch is not signed; signatures are not required.");
            return true;
        case velm::update::SignatureStep::Refuse:
            Logger::log(ERROR, "RD update patch refused: the server publishes no signature for it, and one is required.");
            Fail("RD update patch refused: it is not signed.");
            return false;
        case velm::update::SignatureStep::Verify:
            break;
    }
    // The signature is checked against the public key from the active profile.
    if (const velm::Status s = velm::update::VerifyReleaseSignature(archivePath, signature,
                                                                   velm::profile::Get().signingPublicKeyPem);
        !s) {
        Logger::log(ERROR, "RD update patch refused: " + s.error().message());
        Fail("RD update patch refused: its signature does not verify.");
        return false;
    }
    Logger::log(INFO, "RD update patch signature verified.");
    return true;
}

void VELM_RD_Update::ApplyRelease() {
    const std::string dir = velm::profile::Get().installDir;
    // Derived exactly as in CheckForRelease, which already accepted this name.
    const std::string name = velm::Trimmed(Value(server_, "FILENAME"));
    const std::string archivePath = dir + "/" + name;
    // Builds one failure handler per step that shows the given text and ignores the error detail.
    auto fail = [](const char* text) { return [text](const velm::Error&) { Fail(text); }; };

    // Order matters: the download passes every check before the backup, and the backup exists
    // before extraction changes files.
    const std::vector<velm::Step> steps = {
        {"download",
         [&]() -> velm::Status {
             // Marks the download as started in the client record before any transfer.
             UpdateParamValue("DOWNLOADING_STAT", "Y");
             velm::Report(INFO, "Downloading RD Service update patch.");
             // The download tells its own failures (they differ by reason).
             if (!DownloadRelease(name, archivePath)) return velm::Error(velm::Errc::refused, "no usable release");
             return {};
         },
         nullptr, INFO},
        {"backup",
         [&]() -> velm::Status {
             velm::Report(INFO, "Backing up existing executables.");
             // client_ holds the record as read at the check, so the 293 write does not affect
             // this test; a stored "F" skips the backup.
             if (Value(client_, "DOWNLOADING_STAT") != "F" && !BackupExistingFiles())
                 return velm::Error(velm::Errc::io, "the installed files could not be backed up");
             return {};
         },
         fail("Can't back up existing executables; the update is not applied.")},
        // Unpack and record, as one transaction: staged, journalled, renamed into place, recorded.
        {"extract",
         [&]() -> velm::Status {
             velm::Report(INFO, "Extracting RD Service update patch.");
             // The success record is handed over as text so it is written within the same install
             // transaction as the files.
             return velm::update::InstallRelease(archivePath, dir, ClientFilePath(), SuccessEntryText());
         },
         fail("Can't extract RD Service update patch.")},
        {"restart marker",
         [&]() -> velm::Status {
             velm::Report(INFO, "Restarting RD Service after update");
             return velm::update::WriteRestartMarker();
         },
         fail("Can't write the RD Service restart marker.")},
    };
    (void)velm::RunSteps("RD Service update", steps);
}
