#pragma once
// Self-update: replaces the service's installed files with a newer release published on the
// management server. The server's key file names the release (version, archive name, checksum,
// size); the client file in the installation directory records the installed one.
//
// An update is a sequence of named steps: check (fetch and read both files, decide), download
// (with the archive test, the checksum, the maker's signature when the server publishes
// "<FILENAME>.sig" or the provisioned switch requires one, and the entry check), backup, install (unpack and
// record as one transaction, see update/ReleaseArchive.h) and restart marker. Nothing in the
// installation changes before the archive has passed every check, and a failed step leaves
// the record of the installed release as it was.
//
// One update runs at a time; a second request while one runs is refused.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "update/UpdateRules.h"

class VELM_HTTP_Helper;
class VELM_Utils;

class VELM_RD_Update {
public:
    // Release signatures are required as provisioned, or as signatureRequired says.
    VELM_RD_Update(VELM_HTTP_Helper* http, VELM_Utils* utils);
    VELM_RD_Update(VELM_HTTP_Helper* http, VELM_Utils* utils, bool signatureRequired);
    // Waits for an update running in the background.
    virtual ~VELM_RD_Update();

    VELM_RD_Update(const VELM_RD_Update&) = delete;
    VELM_RD_Update& operator=(const VELM_RD_Update&) = delete;

    // The whole procedure on the caller's thread. Reports through log lines and notifications.
    void ProcessForRDUpdate();
    // The same for the service's start-up: the check goes through `quick` (a client with short
    // time limits), and a release to install is downloaded and applied on a background thread,
    // so the start-up never waits for the network longer than `quick` allows.
    void ProcessForRDUpdateAtStartup(VELM_HTTP_Helper* quick);
    // Waits until a background update has ended.
    void WaitForBackgroundUpdate();
    bool UpdateRunning() const { return running_.load(); }

    // Steps, also usable alone.
    // Fetches and reads the server file through `http` (the own client when null); true when
    // all five keys have values. Values of an earlier read are forgotten.
    bool ReadServerFileContent(VELM_HTTP_Helper* http = nullptr);
    // Reads the client file; a missing file gives empty values (TIME_LAPSE then reads "0").
    bool ReadClientFile();
    // Rewrites one key of the client file (atomically); without a client file nothing happens.
    void UpdateParamValue(const std::string& key, const std::string& value);
    // Backs the installation directory up; true when the backup archive is complete.
    bool BackupExistingFiles();
    // Writes the ten-line record of the applied release (atomically).
    bool MakeSuccessEntryInClient();
    // The ten-line record of the release being applied.
    std::string SuccessEntryText() const;
    // Local time as %Y%m%d%H%M%S.
    std::string GetCurrentTime() const;

    // The values read last; for tests, not while an update runs.
    const velm::update::KeyValues& ServerValues() const { return server_; }
    const velm::update::KeyValues& ClientValues() const { return client_; }

private:
    // Check steps; true when the published release is to be installed.
    bool CheckForRelease(VELM_HTTP_Helper* http);
    // Download, backup, unpack, record, restart marker.
    void ApplyRelease();
    bool DownloadRelease(const std::string& name, const std::string& archivePath);
    // The maker's signature of the release, when the server publishes one (or one is required).
    bool CheckSignature(const std::string& name, const std::string& archivePath);

    std::string Value(const velm::update::KeyValues& values, const std::string& key) const;

    VELM_HTTP_Helper* http_;
    VELM_Utils* utils_;
    // Whether a release must come with the maker's signature.
    const bool signatureRequired_;
    // Held by the one running update; the values below belong to its holder.
    std::atomic<bool> running_{false};
    velm::update::KeyValues server_;
    velm::update::KeyValues client_;
    std::string backupPath_;

    // Whether an update runs on a background thread, for those who wait for its end.
    std::mutex threadMutex_;
    std::condition_variable threadDone_;
    bool backgroundActive_ = false;
};
