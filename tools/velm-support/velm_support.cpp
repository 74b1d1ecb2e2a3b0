// velm-support: the administrator's client of the RD service's support channel.
//
//   velm-support [--timeout SECONDS] [--port PORT] COMMAND
//   velm-support --watch [--port PORT] [COMMAND]
//
// Sends one command to 127.0.0.1:11189 and prints the answer and the notifications that
// arrive meanwhile, one per line. The service serves one request at a time on a connection,
// so an empty line sent after the command comes back as "ERR:INVALID_REQUEST" once the
// command is done: that line ends the output (it is not printed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/SupportCommands.h"
#include "service/UniqueFd.h"
#include "velm_provision.h"

namespace {

using velm::support::Command;
using Clock = std::chrono::steady_clock;

// Each value is the process's exit status, and the usage text's "Exit status" paragraph describes
// the same codes; every connection, timeout and interrupt problem shares 3 through Fail.
enum Exit { kOk = 0, kServiceFailure = 1, kUsage = 2, kConnection = 3, kNotAdministrator = 4 };

// The text holds exactly one "%s", and UsageText fills it with the administrators' group rather
// than printf doing so.
constexpr const char* kUsageTemplate =
    "Usage: velm-support [--timeout SECONDS] [--port PORT] COMMAND\n"
    "       velm-support --watch [--port PORT] [COMMAND]\n"
    "\n"
    "Talks to the VELM RD service on its support channel (127.0.0.1:11189). Sends COMMAND,\n"
    "prints the answer and every notification that arrives meanwhile, and ends when the\n"
    "service has finished the command. With --watch it stays connected and prints the\n"
    "service's notifications as they come (after COMMAND's answer, if one is given) until it\n"
    "is interrupted or the service closes the connection. Only one client is connected at a\n"
    "time: a new one replaces the old.\n"
    "\n"
    "Commands:\n"
    "  GET_RD_DETAILS                  RD port, and Y,MODEL,SERIAL for a connected scanner or N\n"
    "  REGISTER_DEV                    register the connected scanner with the management server\n"
    "  FORCE_UIDAI_CERT_DOWNLOAD       fetch the UIDAI certificates and install them in the scanner\n"
    "  CHECK_FW_UPDATE                 check for newer scanner firmware and upgrade the scanner\n"
    "  CHECK_RD_UPDATE                 check for a newer release of the service and install it\n"
    "  CALIBRATE_SENSOR                calibrate the sensor (BRX500 only)\n"
    "  GET_PROXY_DETAILS               USE_PROXY,SERVER,PORT,USER,PASSWORD as stored\n"
    "  SET_PROXY,FALSE                 talk to the management server directly\n"
    "  SET_PROXY,TRUE,HOST,PORT        use an HTTP proxy (the stored user and password stay)\n"
    "  SET_PROXY,TRUE,HOST,PORT,USER,PASSWORD\n"
    "  ENABLE_HTTPS,1 | ENABLE_HTTPS,0 switch HTTPS; the service asks to be restarted\n"
    "\n"
    "Options:\n"
    "  --watch            stay connected and print notifications\n"
    "  --timeout SECONDS  give up waiting for the command after this long (default 3600)\n"
    "  --port PORT        the support channel's port (default 11189)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 done (with --watch: interrupted), 1 the service reported a failure\n"
    "(ERR:..., FAIL, a failed registration, an update check that failed), 2 wrong usage,\n"
    "3 no connection, the connection ended early, or the time ran out, 4 the command is for\n"
    "administrators only: run as root or as a member of the administrators' group\n"
    "(%s; REGISTER_DEV, CHECK_FW_UPDATE, CHECK_RD_UPDATE, FORCE_UIDAI_CERT_DOWNLOAD,\n"
    "SET_PROXY, ENABLE_HTTPS, CALIBRATE_SENSOR; GET_PROXY_DETAILS shows the password only to\n"
    "them).\n";

// The usage text with the provisioned administrators' group filled in.
std::string UsageText() {
    const std::string group = velm::provision::kAdminGroup;
    std::string text = kUsageTemplate;
    // There is no format call here, so only the first "%s" is replaced, and any other '%' in the
    // text is printed as written.
    const size_t at = text.find("%s");
    return text.replace(at, 2, group);
}

// The SIGINT/SIGTERM handler sets this flag, and Connect and LineReader::Next read it to stop
// waiting; volatile sig_atomic_t is the type a signal handler may write portably.
volatile sig_atomic_t gInterrupted = 0;

// main installs the handler with all sa_flags cleared, so there is no SA_RESTART: a blocking poll,
// recv or connect returns EINTR, which lets the loops around them look at gInterrupted.
extern "C" void OnSignal(int) { gInterrupted = 1; }

// main fills these fields from argv. haveCommand separates "no command" from an empty command,
// because --watch may run without one.
struct Options {
    bool watch = false;
    int timeoutSeconds = 3600;
    int port = velm::support::kSupportToolPort;
    std::string command;
    bool haveCommand = false;
};

// The whole argument must be a decimal number in [low, high]. For example, "80x" fails because end
// stops at 'x', "0" fails when low is 1, and a value past the range of long fails through ERANGE.
bool ParseNumber(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// This prints the problem and then the full usage text to stderr, and gives exit status 2 for main
// to return.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "velm-support: %s\n\n%s", problem.c_str(), UsageText().c_str());
    return kUsage;
}

// This returns 3 (kConnection) for any failure after the arguments were accepted, including
// timeouts and interrupts.
int Fail(const std::string& problem) {
    std::fprintf(stderr, "velm-support: %s\n", problem.c_str());
    return kConnection;
}

// Lines from the service, CR LF ended; a line is printed as it completes.
class LineReader {
public:
    // The reader borrows the descriptor and never closes it; the caller's UniqueFd keeps
    // ownership.
    explicit LineReader(int fd) : fd_(fd) {}
    enum Result { kLine, kEnded, kTimedOut, kInterrupted, kError };

    // The next line (without CR LF); waits until `until` (forever when unset).
    Result Next(std::string& line, bool bounded, Clock::time_point until) {
        // Complete lines already in the buffer are handed out before the interrupt flag or the
        // clock is checked, so one recv that brought several lines yields them all before any
        // wait.
        for (;;) {
            const size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                // Only a trailing CR is removed, so lines that end in a bare LF are accepted as
                // well.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return kLine;
            }
            if (gInterrupted) return kInterrupted;
            int waitMs = -1;
            if (bounded) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                if (left <= 0) return kTimedOut;
                // Each poll waits at most 60 s, and the remaining time is worked out again after
                // every wake. For example, with 90 s left the reader polls for 60000 ms and then
                // for 30000 ms. Unbounded waits pass -1 and block until data arrives or a signal
                // comes.
                waitMs = static_cast<int>(std::min<long long>(left, 1000 * 60));
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, waitMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return kError;
            // A poll that timed out only ends one wait slice; the loop then decides whether the
            // deadline has passed.
            if (r == 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return kError;
            // When the peer closes, the bytes of an unfinished line are left in the buffer and are
            // never returned.
            if (n == 0) return kEnded;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    // buffer_ holds the bytes received after the last complete line handed out.
    std::string buffer_;
};

// On failure this returns an invalid descriptor and describes the cause in problem; on success
// problem is left as it was.
velm::UniqueFd Connect(int port, std::string& problem) {
    velm::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        problem = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Only the loopback address is used; --port changes only the port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A connect cut short by a signal is retried unless the signal was SIGINT/SIGTERM, in
        // which case the EINTR error is reported as the failure.
        if (errno == EINTR && !gInterrupted) continue;
        problem = "can't connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno) +
                  " (is the RD service running?)";
        return velm::UniqueFd();
    }
    return fd;
}

// This loops over partial sends. MSG_NOSIGNAL makes a closed peer show up as an error instead of
// SIGPIPE, and a send that returns 0 counts as a failure.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Each line is flushed, so a pipe reading the output sees every line as soon as it arrives.
    std::fflush(stdout);
}

// The exit status a command's run earns from the lines it produced.
int Outcome(Command command, const std::string* answer, const std::vector<std::string>& notices) {
    // When the command has an answer, that answer alone decides the status; notifications do not
    // count.
    if (answer != nullptr) return velm::support::IsFailureAnswer(command, *answer) ? kServiceFailure : kOk;
    if (command == Command::CheckRdUpdate || command == Command::CheckFirmwareUpdate) {
        // These report their end through notifications; "not required" is not a failure.
        for (const std::string& n : notices)
            if (n.rfind("ERR:", 0) == 0 && n != "ERR:RD update is not required.") return kServiceFailure;
    }
    return kOk;
}

// The deadline covers the whole run and is not reset per line; the empty line after the command
// brings back the end marker that the loop waits for.
int RunCommand(int fd, const Options& o) {
    const Command command = velm::support::MatchCommand(o.command);
    // The request is the command's line and then an empty line, each ended by CR LF.
    if (!SendAll(fd, o.command + "\r\n\r\n")) return Fail("can't send the command: " + std::string(std::strerror(errno)));
    LineReader reader(fd);
    const auto until = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
    std::string answer;
    bool answered = false;
    std::vector<std::string> notices;
    // Commands that may themselves answer "ERR:INVALID_REQUEST" always answer first.
    const bool answerCanBeInvalid = command == Command::Invalid || command == Command::SetProxy;
    for (;;) {
        std::string line;
        switch (reader.Next(line, true, until)) {
            case LineReader::kLine:
                break;
            case LineReader::kEnded:
                return Fail("the service closed the connection before the command was done");
            case LineReader::kTimedOut:
                return Fail("no end of the command within " + std::to_string(o.timeoutSeconds) + " s");
            case LineReader::kInterrupted:
                return Fail("interrupted");
            case LineReader::kError:
                return Fail(std::string("connection failed: ") + std::strerror(errno));
        }
        // The end marker is consumed here and not printed or kept.
        if (line == velm::support::kInvalidRequest && (answered || !answerCanBeInvalid)) break;  // our empty line
        // A refusal is treated as the permission error only when it comes before the answer and
        // only for commands that need an administrator; the refusal line itself is not printed.
        if (!answered && line == velm::support::kNotPermitted && velm::support::NeedsAdministrator(command)) {
            std::fprintf(stderr, "velm-support: %s is for administrators only: run as root or as a member of %s.\n",
                         velm::support::CommandText(command).c_str(), velm::provision::kAdminGroup);
            return kNotAdministrator;
        }
        // Only the first line that matches is kept as the answer. Later matches, and every line
        // before it, are kept as notifications but are still printed.
        if (!answered && velm::support::IsAnswerTo(command, line)) {
            answered = true;
            answer = line;
        } else {
            notices.push_back(line);
        }
        Print(line);
    }
    // A command that always answers but ended without an answer exits with 3, not 0.
    if (!answered && velm::support::AlwaysAnswers(command)) return Fail("the service sent no answer");
    return Outcome(command, answered ? &answer : nullptr, notices);
}

int Watch(int fd, const Options& o) {
    // Only one CR LF is sent, with no empty line after it, because watching has no end marker: it
    // reads until a signal arrives or the service closes.
    if (o.haveCommand && !SendAll(fd, o.command + "\r\n"))
        return Fail("can't send the command: " + std::string(std::strerror(errno)));
    LineReader reader(fd);
    for (;;) {
        std::string line;
        // Passing false disables the deadline, so kTimedOut cannot happen here, and the default
        // branch handles only kError.
        switch (reader.Next(line, false, Clock::time_point{})) {
            case LineReader::kLine:
                Print(line);
                continue;
            case LineReader::kInterrupted:
                // Being interrupted is the normal way to end a watch, so it exits with 0.
                return kOk;
            case LineReader::kEnded:
                return Fail("the service closed the connection");
            default:
                return Fail(std::string("connection failed: ") + std::strerror(errno));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are handled left to right. --help exits at once, even if a later argument would be
    // rejected, and any argument that starts with '-', "-" on its own included, must be a known
    // option.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(UsageText().c_str(), stdout);
            return kOk;
        }
        if (a == "--watch") {
            o.watch = true;
        } else if (a == "--timeout" || a == "--port") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            int value = 0;
            const bool ok = a == "--timeout" ? ParseNumber(argv[++i], 1, 86400 * 7, value)
                                             : ParseNumber(argv[++i], 1, 65535, value);
            if (!ok) return Usage("bad value for " + a + ": " + argv[i]);
            (a == "--timeout" ? o.timeoutSeconds : o.port) = value;
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (o.haveCommand) {
            return Usage("one command at a time (write SET_PROXY fields with commas: SET_PROXY,TRUE,HOST,PORT)");
        } else {
            o.command = a;
            o.haveCommand = true;
        }
    }
    if (!o.haveCommand && !o.watch) return Usage("no command given");
    // A CR or LF inside the command would split it into several request lines, and the extra lines
    // would be mistaken for the end marker.
    if (o.command.find_first_of("\r\n") != std::string::npos) return Usage("a command is one line");
    // A command of kRequestLineBytes bytes or more is rejected here, before any connection is
    // made.
    if (o.command.size() >= velm::support::kRequestLineBytes) return Usage("the command is too long");

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGPIPE is ignored here as well as suppressed with MSG_NOSIGNAL in SendAll, so an unexpected
    // write to a closed socket cannot kill the client.
    signal(SIGPIPE, SIG_IGN);

    std::string problem;
    velm::UniqueFd fd = Connect(o.port, problem);
    if (!fd.valid()) return Fail(problem);
    // --watch takes precedence: with a command, Watch sends it and prints its answer among the
    // notifications, and no exit status is taken from the answer.
    return o.watch ? Watch(fd.get(), o) : RunCommand(fd.get(), o);
}
