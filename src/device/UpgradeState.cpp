// The firmware upgrade's state object and its saved record.
#include "device/UpgradeState.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "service/AtomicFile.h"

namespace velm::device {

namespace {

// The array is indexed by the UpgradeStep value, so its order must follow the enum. The saved
// record also stores these names, so renaming one makes older records fail to parse with an
// unknown step.
constexpr std::array<const char*, kUpgradeStepCount> kStepNames = {
    "idle",   "check", "download", "unpack", "validation", "preparation", "mode request", "wait for update firmware",
    "load",   "erase", "write",    "apply",  "wait for normal firmware", "version check", "cleanup",
};

// The first line of every saved record. ParseUpgradeRecord rejects any text whose first line
// differs.
constexpr const char* kFormatLine = "velm-firmware-upgrade 1";

std::string Bool(bool b) { return b ? "1" : "0"; }

// Strict parsing: only "0" and "1" are accepted; "true" or padded values are not.
Expected<bool> ParseBool(const std::string& key, const std::string& value) {
    if (value == "1") return true;
    if (value == "0") return false;
    return Error(Errc::malformed, key + ": \"" + value + "\" is not 0 or 1");
}

Expected<uint32_t> ParseNumber(const std::string& key, const std::string& value) {
    // Allowing at most ten digits keeps stoull from throwing, and the range check then holds the
    // value to 32 bits. Example: "4294967296" passes the digit test but is out of range;
    // "12345678901", "-1" and "" are rejected as not a number.
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
        return Error(Errc::malformed, key + ": \"" + value + "\" is not a number");
    const unsigned long long n = std::stoull(value);
    if (n > 0xFFFFFFFFull) return Error(Errc::malformed, key + ": " + value + " is out of range");
    return static_cast<uint32_t>(n);
}

}  // namespace

const char* UpgradeStepName(UpgradeStep step) {
    const int i = static_cast<int>(step);
    // Values outside the table get a placeholder name, which UpgradeStepFromName will not accept
    // back.
    return i >= 0 && i < kUpgradeStepCount ? kStepNames[static_cast<std::size_t>(i)] : "unknown step";
}

std::optional<UpgradeStep> UpgradeStepFromName(const std::string& name) {
    for (int i = 0; i < kUpgradeStepCount; ++i)
        if (name == kStepNames[static_cast<std::size_t>(i)]) return static_cast<UpgradeStep>(i);
    return std::nullopt;
}

// Writes one key=value per line after the format line. The prepared and applied blocks, and their
// "before" keys, appear only when present; ParseUpgradeRecord reads exactly these keys back.
std::string FormatUpgradeRecord(const UpgradeRecord& r) {
    std::ostringstream out;
    out << kFormatLine << '\n';
    out << "step=" << UpgradeStepName(r.step) << '\n';
    out << "entries=";
    // Always writes kUpgradeStepCount comma-separated counts, as the parser requires.
    for (int i = 0; i < kUpgradeStepCount; ++i) out << (i ? "," : "") << r.entries[static_cast<std::size_t>(i)];
    out << '\n';
    out << "pending=" << Bool(r.pending) << '\n';
    out << "package=" << r.packagePath << '\n';
    out << "info=" << r.updateInfo << '\n';
    if (r.prepared) {
        out << "prepared.brx500=" << Bool(r.prepared->isBRX500) << '\n';
        out << "prepared.keyhash=" << r.prepared->keyFileHash << '\n';
        out << "prepared.version=" << r.prepared->imageVersion << '\n';
        if (r.prepared->versionBefore) out << "prepared.before=" << *r.prepared->versionBefore << '\n';
        out << "prepared.serial=" << r.prepared->serialNumber << '\n';
    }
    if (r.applied) {
        out << "applied.brx500=" << Bool(r.applied->isBRX500) << '\n';
        out << "applied.version=" << r.applied->imageVersion << '\n';
        if (r.applied->versionBefore) out << "applied.before=" << *r.applied->versionBefore << '\n';
        out << "applied.serial=" << r.applied->serialNumber << '\n';
    }
    return out.str();
}

Expected<UpgradeRecord> ParseUpgradeRecord(const std::string& text) {
    UpgradeRecord r;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFormatLine) return Error(Errc::malformed, "not an upgrade record");
    bool sawStep = false;
    // Counts lines from 1 for error messages, and blank lines are counted too.
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        // The line is split at the first '=', so a value may itself contain '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return Error(Errc::malformed, "line " + std::to_string(number) + ": no \"=\"");
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // The first prepared.* or applied.* key creates that block; any of its keys that never
        // appear keep their defaults.
        auto prepared = [&]() -> PreparedImage& {
            if (!r.prepared) r.prepared.emplace();
            return *r.prepared;
        };
        auto applied = [&]() -> AppliedImage& {
            if (!r.applied) r.applied.emplace();
            return *r.applied;
        };
        auto flag = [&](bool& into) -> Status {
            auto b = ParseBool(key, value);
            if (!b) return b.error();
            into = *b;
            return {};
        };
        auto count = [&](uint32_t& into) -> Status {
            auto n = ParseNumber(key, value);
            if (!n) return n.error();
            into = *n;
            return {};
        };
        auto optionalCount = [&](std::optional<uint32_t>& into) -> Status {
            auto n = ParseNumber(key, value);
            if (!n) return n.error();
            into = *n;
            return {};
        };
        // done stays a success for keys that set a string or are checked inline.
        Status done;
        if (key == "step") {
            const auto step = UpgradeStepFromName(value);
            if (!step) return Error(Errc::malformed, "unknown step \"" + value + "\"");
            r.step = *step;
            sawStep = true;
        } else if (key == "entries") {
            std::istringstream fields(value);
            std::string field;
            std::size_t i = 0;
            while (std::getline(fields, field, ',')) {
                if (i >= r.entries.size()) return Error(Errc::malformed, "entries: too many counts");
                auto n = ParseNumber(key, field);
                if (!n) return n.error();
                // Each count is capped at 1000 when loaded. Exactly kUpgradeStepCount counts are
                // required, so a short list such as "1,2" fails as too few.
                r.entries[i++] = static_cast<int>(std::min<uint32_t>(*n, 1000));
            }
            if (i != r.entries.size()) return Error(Errc::malformed, "entries: too few counts");
        } else if (key == "pending") {
            done = flag(r.pending);
        } else if (key == "package") {
            r.packagePath = value;
        } else if (key == "info") {
            r.updateInfo = value;
        } else if (key == "prepared.brx500") {
            done = flag(prepared().isBRX500);
        } else if (key == "prepared.keyhash") {
            prepared().keyFileHash = value;
        } else if (key == "prepared.version") {
            done = count(prepared().imageVersion);
        } else if (key == "prepared.before") {
            done = optionalCount(prepared().versionBefore);
        } else if (key == "prepared.serial") {
            prepared().serialNumber = value;
        } else if (key == "applied.brx500") {
            done = flag(applied().isBRX500);
        } else if (key == "applied.version") {
            done = count(applied().imageVersion);
        } else if (key == "applied.before") {
            done = optionalCount(applied().versionBefore);
        } else if (key == "applied.serial") {
            applied().serialNumber = value;
        } else {
            // An unknown key rejects the whole record rather than being skipped.
            return Error(Errc::malformed, "unknown key \"" + key + "\"");
        }
        if (!done) return done.error();
    }
    // Every key other than step may be missing and then keeps its UpgradeRecord default. A
    // repeated key overwrites the earlier value.
    if (!sawStep) return Error(Errc::malformed, "no step");
    return r;
}

// ---- UpgradeState ------------------------------------------------------------------------------

UpgradeStep UpgradeState::Step() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return step_;
}

int UpgradeState::Entries(UpgradeStep step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[static_cast<std::size_t>(step)];
}

std::optional<PreparedImage> UpgradeState::Prepared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_;
}

std::optional<AppliedImage> UpgradeState::Applied() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_;
}

void UpgradeState::SetPrepared(std::optional<PreparedImage> prepared) {
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_ = std::move(prepared);
}

void UpgradeState::SetApplied(std::optional<AppliedImage> applied) {
    std::lock_guard<std::mutex> lock(mutex_);
    applied_ = std::move(applied);
}

// Hands out the applied image only for the matching serial number, and clears it, so a second call
// returns nothing.
std::optional<AppliedImage> UpgradeState::TakeApplied(const std::string& serialNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!applied_ || applied_->serialNumber != serialNumber) return std::nullopt;
    std::optional<AppliedImage> out = std::move(applied_);
    applied_.reset();
    return out;
}

UpgradeRecord UpgradeState::Snapshot() const {
    UpgradeRecord r;
    // pending, packagePath and updateInfo are read through their own accessors before mutex_ is
    // taken; the remaining fields are read under the lock.
    r.pending = pending.load();
    r.packagePath = packagePath.get();
    r.updateInfo = updateInfo.get();
    std::lock_guard<std::mutex> lock(mutex_);
    r.step = step_;
    r.entries = entries_;
    r.prepared = prepared_;
    r.applied = applied_;
    return r;
}

Status UpgradeState::Enter(UpgradeStep step) {
    UpgradeRecord r;
    r.pending = pending.load();
    r.packagePath = packagePath.get();
    r.updateInfo = updateInfo.get();
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    // Returning to Idle zeroes all entry counts and drops the prepared image but keeps applied_,
    // which only TakeApplied or SetApplied clears.
    if (step == UpgradeStep::Idle) {
        entries_.fill(0);
        prepared_.reset();
    } else {
        // Every other step adds one entry each time it is entered, including re-entering the
        // current step.
        ++entries_[static_cast<std::size_t>(step)];
    }
    r.step = step_;
    r.entries = entries_;
    r.prepared = prepared_;
    r.applied = applied_;
    // The record is saved while mutex_ is still held, so saves reach the file in the order of the
    // Enter calls. A save failure is returned, but the in-memory step has already changed.
    return SaveLocked(r);
}

// Only memory is set; nothing is written until the next Enter.
void UpgradeState::Restore(const UpgradeRecord& r) {
    pending = r.pending;
    packagePath = r.packagePath;
    updateInfo = r.updateInfo;
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = r.step;
    entries_ = r.entries;
    prepared_ = r.prepared;
    applied_ = r.applied;
}

void UpgradeState::WipeSecret() { secret.Wipe(); }

void UpgradeState::SetStorePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    storePath_ = path;
}

std::string UpgradeState::StorePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return storePath_;
}

Expected<UpgradeRecord> UpgradeState::Load() const {
    const std::string path = StorePath();
    // An empty store path reports not_found, the same as a missing file.
    if (path.empty()) return Error(Errc::not_found, "no store for the upgrade record");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(Errc::not_found, "no saved upgrade");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole file is read first; anything over 64 KiB is then refused before parsing.
    if (text.size() > 64 * 1024) return Error(Errc::overflow, "the saved upgrade record is too long");
    return ParseUpgradeRecord(text);
}

// The caller must hold mutex_, which guards storePath_. An empty path turns saving into a
// successful no-op.
Status UpgradeState::SaveLocked(const UpgradeRecord& record) const {
    if (storePath_.empty()) return {};
    // An ended upgrade leaves nothing behind.
    if (record.step == UpgradeStep::Idle && !record.applied && !record.pending) {
        // ENOENT counts as success, because having no saved record is the intended result.
        if (::unlink(storePath_.c_str()) != 0 && errno != ENOENT)
            return Error(Errc::io, "cannot remove " + storePath_ + ": " + std::strerror(errno));
        return {};
    }
    // Reached whenever the step is not Idle, an upgrade is pending, or an applied image has not
    // yet been taken. The record is written with mode 0600.
    return WriteFileAtomically(storePath_, FormatUpgradeRecord(record), 0600);
}

}  // namespace velm::device
