// The support tool's request lines and command table: whatever bytes a tool sends, lines come
// out bounded, each request gets at most one answer line, and the command table never calls
// an action the line did not ask for.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "service/SupportCommands.h"

namespace {

using namespace velm::support;

// The tool's bytes, in the chunks the fuzzer chose; Peek sees only what has "arrived".
class Chunked : public ByteSource {
public:
    explicit Chunked(const std::vector<std::string_view>& chunks) {
        for (std::string_view c : chunks) data_.append(c.data(), c.size());
    }
    int Read(char& byte) override {
        if (at_ >= data_.size()) return 0;
        byte = data_[at_++];
        return 1;
    }
    int Peek(char& byte) override {
        if (at_ >= data_.size()) return 0;
        byte = data_[at_];
        return 1;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

// Records what the commands asked of the service.
class Recorder : public SupportActions {
public:
    std::vector<std::string> calls;
    std::string RegisterDevice() override { return note("register"), "<RegisterDeviceResp />"; }
    bool CheckFirmwareUpdate() override { return note("fw"), false; }
    void CheckRdUpdate() override { note("rd"); }
    int DownloadUidaiCertificates() override { return note("certs"), 0; }
    std::string ReadSetting(const std::string&) override { return note("read"), "x"; }
    void WriteSettings(const std::vector<std::pair<std::string, std::string>>& e) override {
        note("write");
        for (const auto& kv : e) FUZZ_CHECK(kv.second.find('\n') == std::string::npos);
    }
    int RangePort() override { return 11100; }
    ScannerState Scanner() override { return {}; }
    bool Calibrate() override { return note("calibrate"), true; }
    void RestartAfterConfigChange() override { note("restart"); }

private:
    void note(const char* what) { calls.push_back(what); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body;
    const auto chunks = FuzzChunks(data, size, body);

    // The raw line reader never overruns its buffer and always terminates the line.
    {
        Chunked source(chunks);
        char buffer[64];
        std::memset(buffer, 0x5A, sizeof buffer);
        const long n = ReadRequestLine(source, buffer, 32);
        FUZZ_CHECK(n >= -1 && n <= 31);
        if (n > 0) FUZZ_CHECK(buffer[n] == '\0');
        for (size_t i = 32; i < sizeof buffer; ++i) FUZZ_CHECK(buffer[i] == 0x5A);
    }

    Chunked source(chunks);
    for (int requests = 0; requests < 64; ++requests) {
        std::string line;
        const LineStatus status = ReadRequest(source, line);
        if (status == LineStatus::Closed || status == LineStatus::Failed) break;
        if (status == LineStatus::Overlong) continue;
        FUZZ_CHECK(line.size() < kRequestLineBytes);
        const Command command = MatchCommand(line);
        Recorder actions;
        const Caller caller = (requests & 1) != 0 ? Caller::Other : Caller::Administrator;
        const Reply reply = HandleRequest(line, actions, caller);
        if (command == Command::Invalid) FUZZ_CHECK(actions.calls.empty());
        // Someone else never starts anything that needs an administrator.
        if (caller == Caller::Other && NeedsAdministrator(command)) {
            FUZZ_CHECK(actions.calls.empty());
            FUZZ_CHECK(reply.answer == std::optional<std::string>(kNotPermitted));
        }
        (void)ClassifyLine(line);
        if (reply.answer) {
            FUZZ_CHECK(reply.answer->find('\n') == std::string::npos);
            (void)IsAnswerTo(command, *reply.answer);
            (void)IsFailureAnswer(command, *reply.answer);
        }
        if (reply.restartAfterAnswer) FUZZ_CHECK(command == Command::EnableHttps);
    }
    return 0;
}
