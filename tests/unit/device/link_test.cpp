// The scanner link against a scripted scanner on a pty: port set-up, the two readers, every
// text command's bytes, the binary frame protocol, and the behaviour when the scanner is
// silent, slow, absent or shared between threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/Device_Comm_Mgmt.h"
#include "service/Result.h"
#include "pty_peer.h"

using velm_test::PtyPeer;

namespace {

// Turns a list of byte values into a string so that frames can be written as numbers and compared
// as text.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// Counts the entries in /proc/self/fd. The count includes the directory's own descriptor and the
// dot entries, but it is only compared before and after, so those cancel out.
int OpenDescriptorCount() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (::readdir(dir)) ++count;
    ::closedir(dir);
    return count;
}

class LinkTest : public ::testing::Test {
protected:
    // ConnectDevice opens and configures the port but does not set connected (see
    // DisconnectCloses…), so the fixture sets it here. The peer starts answering only after the
    // port is open.
    void Connect(PtyPeer::Mode mode, PtyPeer::Handler handler) {
        dev.portPath = peer.SlavePath();
        ASSERT_TRUE(dev.ConnectDevice());
        dev.connected = true;
        peer.Start(mode, std::move(handler));
    }
    // Answers every request with the same bytes.
    void ConnectAnswering(PtyPeer::Mode mode, const std::string& answer) {
        // The handler ignores the request text, so every command gets the same reply.
        Connect(mode, [answer](const std::string&) { return answer; });
    }

    PtyPeer peer;
    Device_Comm_Mgmt dev{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Port set-up

TEST_F(LinkTest, ConnectSetsRawExclusivePort) {
    // The port must be exclusive and close-on-exec, and run at 115200 baud with 8 data bits, no
    // parity and one stop bit. It must be raw, with no flow control, no echo and no line
    // processing. VMIN 1 with VTIME 0 means a read waits for at least one byte.
    Connect(PtyPeer::Mode::Lines, nullptr);
    const int fd = dev.portFd;
    ASSERT_GE(fd, 0);

    int exclusive = 0;
    ASSERT_EQ(0, ::ioctl(fd, TIOCGEXCL, &exclusive));
    EXPECT_EQ(1, exclusive);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);

    struct termios tty;
    ASSERT_EQ(0, ::tcgetattr(fd, &tty));
    EXPECT_EQ(static_cast<speed_t>(B115200), ::cfgetispeed(&tty));
    EXPECT_EQ(static_cast<speed_t>(B115200), ::cfgetospeed(&tty));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), tty.c_cflag & CSIZE);
    EXPECT_EQ(static_cast<tcflag_t>(CREAD | CLOCAL), tty.c_cflag & (CREAD | CLOCAL));
    EXPECT_EQ(0u, tty.c_cflag & (CRTSCTS | CSTOPB | PARENB));
    EXPECT_EQ(0u, tty.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF));
    EXPECT_EQ(0u, tty.c_oflag & (OPOST | ONLCR));
    EXPECT_EQ(0u, tty.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN));
    EXPECT_EQ(1, tty.c_cc[VMIN]);
    EXPECT_EQ(0, tty.c_cc[VTIME]);

    // A flush discards the queues but leaves the line settings alone (reception stays on).
    const tcflag_t before = tty.c_cflag;
    // Only c_cflag is compared again, which shows that a flush does not reprogram the line.
    dev.FlushBuffers();
    ASSERT_EQ(0, ::tcgetattr(fd, &tty));
    EXPECT_EQ(before, tty.c_cflag);
}

TEST_F(LinkTest, FailedConnectLeavesNoDescriptorOpen) {
    const int before = OpenDescriptorCount();
    // Opens fine but is no tty, so configuring it fails.
    dev.portPath = "/dev/null";
    EXPECT_FALSE(dev.ConnectDevice());
    EXPECT_EQ(-1, dev.portFd);
    dev.portPath = "/nonexistent/tty";
    EXPECT_FALSE(dev.ConnectDevice());
    EXPECT_EQ(-1, dev.portFd);
    // An unchanged count shows that neither failed attempt leaked the descriptor it may have
    // opened.
    EXPECT_EQ(before, OpenDescriptorCount());
}

TEST_F(LinkTest, DisconnectClosesOnlyAConnectedPort) {
    dev.portPath = peer.SlavePath();
    ASSERT_TRUE(dev.ConnectDevice());
    const int fd = dev.portFd;
    // DisconnectDevice acts only when connected is set, so an open port that is not marked
    // connected is left alone.
    dev.DisconnectDevice();  // not marked connected: nothing changes
    EXPECT_EQ(fd, dev.portFd);
    EXPECT_EQ(peer.SlavePath(), dev.portPath.get());
    EXPECT_NE(-1, ::fcntl(fd, F_GETFD));

    dev.connected = true;
    dev.serialNumber = "SN1";
    // A real disconnect closes the port, clears portFd, connected and portPath, and keeps the
    // serial number that was read earlier.
    dev.DisconnectDevice();
    EXPECT_EQ(-1, dev.portFd);
    EXPECT_FALSE(dev.connected);
    EXPECT_TRUE(dev.portPath.empty());
    EXPECT_EQ("SN1", dev.serialNumber.get());
    // fcntl returning -1 shows that the descriptor itself was closed, not just forgotten.
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
}

// ---------------------------------------------------------------------------------------------
// Text commands: exact bytes and how the reply is read

struct CommandCase {
    const char* name;
    std::function<std::string(Device_Comm_Mgmt&)> call;
    std::string sent;
    std::string reply;
    std::string result;
};

std::string Bool(bool b) { return b ? "true" : "false"; }

std::vector<CommandCase> CommandCases() {
    using D = Device_Comm_Mgmt;
    // Most commands are sent as the command word, a space and CR LF. SetTime and the two
    // registration commands put their argument right after the word with no space. The line reader
    // keeps a CR and drops the LF.
    return {
        {"SerialNumber", [](D& d) { return d.GetDeviceSerialNumber(); }, "VELM_ReadSRNO \r\n", "SN000123\n",
         "SN000123"},
        {"ModelId", [](D& d) { return d.GetDeviceModelId(); }, "VELM_ReadMI \r\n", "TR460U L1\r\n", "TR460U L1\r"},
        {"ModelCertificate", [](D& d) { return d.GetDeviceModelCertificate(); }, "VELM_ReadMC \r\n", "MIIBcert==\n",
         "MIIBcert=="},
        {"DeviceCode", [](D& d) { return d.GetDeviceCode(); }, "VELM_ReadDC \r\n",
         "0011-2233-4455-6677-8899-aabb-ccdd-eeff\n", "0011-2233-4455-6677-8899-aabb-ccdd-eeff"},
        {"ProviderId", [](D& d) { return d.GetDeviceProviderId(); }, "VELM_ReadDPID \r\n", "VELMORA\n", "VELMORA"},
        {"Time", [](D& d) { return d.GetDeviceTime(); }, "VELM_GetTime \r\n",
         "2026-12-11T10:20:30,0,P,1.2.3,a,b,c,d\n", "2026-12-11T10:20:30,0,P,1.2.3,a,b,c,d"},
        {"InfoString", [](D& d) { return d.GetDeviceInfoString(); }, "VELM_GetInfo \r\n", "a,b,1-2-3-4\n",
         "a,b,1-2-3-4"},
        {"Key", [](D& d) { return d.GetDeviceKey(); }, "VELM_GetKey \r\n", "req,sess,lot\n", "req,sess,lot"},
        {"ChangeMode", [](D& d) { return Bool(d.ChangeDeviceConnMode("abc")); }, "VELM_CHGMODE abc\r\n", "FAIL\n",
         "true"},
        {"SetTime", [](D& d) { return Bool(d.SetDeviceTime("abc")); }, "VELM_SetTimeabc\r\n", "Time Set Success\n",
         "true"},
        {"SetTimeCapitals", [](D& d) { return Bool(d.SetDeviceTime("abc")); }, "VELM_SetTimeabc\r\n", "SUCCESS\n",
         "false"},
        {"StartRegistration", [](D& d) { return d.StartDeviceRegistrationProcess("P1"); },
         "VELM_RegistrationP1\r\n", "regdata\n", "regdata"},
        {"CompleteRegistration", [](D& d) { return Bool(d.CompleteDeviceRegistrationProcess("P2")); },
         "VELM_Complete_RegistrationP2\r\n", "Registration Success\n", "true"},
        {"CompleteRegistrationFails", [](D& d) { return Bool(d.CompleteDeviceRegistrationProcess("P2")); },
         "VELM_Complete_RegistrationP2\r\n", "Failed\n", "false"},
        {"AddPublicKey", [](D& d) { return Bool(d.SetUIDAIPublicKeyInDevice("K")); }, "VELM_ADDPUBKEY K\r\n",
         "Success\n", "true"},
        {"GeneratePid", [](D& d) { return d.GeneratePIDData("R"); }, "VELM_GeneratePID R\r\n", "data,skey,hmac\n",
         "data,skey,hmac"},
        {"Calibrate", [](D& d) { return Bool(d.CalibrateDevice()); }, "VELM_CALI_NB \r\n", "calibration success\n",
         "true"},
        {"CalibrateCapitalS", [](D& d) { return Bool(d.CalibrateDevice()); }, "VELM_CALI_NB \r\n", "Succes\n",
         "false"},
        {"Capture", [](D& d) { return d.CaptureFingerPrint("Q"); }, "VELM_SnapFinger Q\r\n",
         "STATUS_OK,900,30,1,2,88\r\nEND@VELM\r\n", "STATUS_OK,900,30,1,2,88\r\nEND@VELM\r\n"},
    };
}

class CommandTest : public LinkTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, SendsExactBytesAndReadsReply) {
    const CommandCase& c = GetParam();
    ConnectAnswering(PtyPeer::Mode::Lines, c.reply);
    // The peer must have received exactly one request, with these exact bytes.
    EXPECT_EQ(c.result, c.call(dev));
    EXPECT_EQ(std::vector<std::string>{c.sent}, peer.Received());
}

TEST_P(CommandTest, NotConnectedSendsNothing) {
    const CommandCase& c = GetParam();
    ConnectAnswering(PtyPeer::Mode::Lines, c.reply);
    dev.connected = false;
    const std::string result = c.call(dev);
    // A call made while disconnected returns empty text, or "false" for the commands that give a
    // bool.
    EXPECT_TRUE(result.empty() || result == "false") << result;
    // A request that did go out would be answered; a marker command shows the order.
    dev.connected = true;
    dev.GetDeviceSerialNumber();
    EXPECT_EQ(std::vector<std::string>{"VELM_ReadSRNO \r\n"}, peer.Received());
}

// Each case is named after its command so that a failure shows which command broke.
INSTANTIATE_TEST_SUITE_P(Commands, CommandTest, ::testing::ValuesIn(CommandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
    const char* name;
    std::function<std::string(Device_Comm_Mgmt&)> call;
    std::size_t limit;
};

class LineLimitTest : public LinkTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LineLimitTest, LongReplyIsCutAtTheLimit) {
    const LimitCase& c = GetParam();
    // The reply is 40 bytes longer than the limit and has a 'y' at its last allowed position. For
    // limit 32 that is 72 bytes with 'y' at index 31, so a correct cut gives 32 bytes ending in
    // 'y'.
    std::string reply(c.limit + 40, 'x');
    reply[c.limit - 1] = 'y';
    ConnectAnswering(PtyPeer::Mode::Lines, reply + "\n");
    const std::string got = c.call(dev);
    EXPECT_EQ(c.limit, got.size());
    EXPECT_EQ('y', got.empty() ? 0 : got.back());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LineLimitTest,
    ::testing::Values(LimitCase{"SerialNumber", [](Device_Comm_Mgmt& d) { return d.GetDeviceSerialNumber(); }, 32},
                      LimitCase{"ModelId", [](Device_Comm_Mgmt& d) { return d.GetDeviceModelId(); }, 32},
                      LimitCase{"ModelCertificate",
                                [](Device_Comm_Mgmt& d) { return d.GetDeviceModelCertificate(); }, 4096},
                      LimitCase{"DeviceCode", [](Device_Comm_Mgmt& d) { return d.GetDeviceCode(); }, 128},
                      LimitCase{"ProviderId", [](Device_Comm_Mgmt& d) { return d.GetDeviceProviderId(); }, 32},
                      LimitCase{"Time", [](Device_Comm_Mgmt& d) { return d.GetDeviceTime(); }, 1024},
                      LimitCase{"InfoString", [](Device_Comm_Mgmt& d) { return d.GetDeviceInfoString(); }, 1024},
                      LimitCase{"Key", [](Device_Comm_Mgmt& d) { return d.GetDeviceKey(); }, 1024},
                      LimitCase{"Registration",
                                [](Device_Comm_Mgmt& d) { return d.StartDeviceRegistrationProcess("x"); }, 4096},
                      LimitCase{"GeneratePid", [](Device_Comm_Mgmt& d) { return d.GeneratePIDData("x"); }, 49152}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Line reader

TEST_F(LinkTest, LineReaderCutsAtNulAndKeepsCr) {
    struct {
        std::string reply;
        std::string expected;
    } cases[] = {
        {std::string("ab\0cd\n", 6), "ab"},
        {"value\r\n", "value\r"},
        {"\n", ""},
    };
    // The index is atomic because the handler reads it on the peer's thread while this loop
    // advances it. Each request is answered with the current case, and the index moves on only
    // after the reply has been read.
    std::atomic<std::size_t> i{0};
    Connect(PtyPeer::Mode::Lines, [&](const std::string&) { return cases[i.load()].reply; });
    for (; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(cases[i].expected, dev.GetDeviceModelId()) << "case " << i;
    }
}

TEST_F(LinkTest, LineReaderReturnsNothingForAnUnfinishedLine) {
    // The reply never gets its line feed: no partial line is handed out.
    ConnectAnswering(PtyPeer::Mode::Lines, "half a line");
    // The second argument of ReadResponseFromCOM is the line limit. It returns "" when the line is
    // not finished within the 1 s timeout, never the bytes read so far.
    ASSERT_TRUE(dev.WriteMessageToCOM("VELM_GetTime \r\n", 1));
    EXPECT_EQ("", dev.ReadResponseFromCOM(1, 1024));
}

// ---------------------------------------------------------------------------------------------
// Capture reader

struct CaptureCase {
    const char* name;
    std::vector<std::string> pieces;  // written one after the other
    std::string expected;
};

class CaptureReaderTest : public LinkTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureReaderTest, ReturnsTheReplyFromItsStatusWord) {
    const CaptureCase& c = GetParam();
    // The handler writes the pieces itself, one after another, and returns nothing more. This lets
    // the reader see them in separate writes.
    Connect(PtyPeer::Mode::Lines, [&](const std::string&) {
        for (const std::string& p : c.pieces) peer.Send(p);
        return std::string();
    });
    EXPECT_EQ(c.expected, dev.CaptureFingerPrint("P"));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CaptureReaderTest,
    ::testing::Values(
        CaptureCase{"NoiseLinesDropped",
                    {"boot 1.2\r\n", "place finger\r\n", "STATUS_OK,812,41,1,x,91\r\n", "END@VELM\r\n"},
                    "STATUS_OK,812,41,1,x,91\r\nEND@VELM\r\n"},
        CaptureCase{"SplitAnywhere",
                    {"STAT", "US_OK,812,41\r", "\n", "1,x,91,END@", "VELM\r", "\n"},
                    "STATUS_OK,812,41\r\n1,x,91,END@VELM\r\n"},
        CaptureCase{"ErrorCutAtErr", {"xx ERR:Capture FAIL\r\n"}, "ERR:Capture FAIL\r\n"},
        CaptureCase{"ErrBeforeStatusOk", {"STATUS_OK,1 ERR:bad,ENDFIR@VELM\r\n"}, "ERR:bad,ENDFIR@VELM\r\n"},
        CaptureCase{"TimeoutWord", {"noise\r\n", "CAPTURE_TIMEOUT\r\n", "ENDFIR@VELM\r\n"},
                    "CAPTURE_TIMEOUT\r\nENDFIR@VELM\r\n"},
        CaptureCase{"OneChunkWithNoise", {"noise\r\nSTATUS_OK,5,6,END@VELM\r\ntrailing"},
                    "STATUS_OK,5,6,END@VELM\r\n"},
        CaptureCase{"LockedDevice", {"ERR:Device LOCK\r\n"}, "ERR:Device LOCK\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, CaptureReaderGivesNothingWhenTheReplyNeverEnds) {
    // A reply with a status word but no end marker gives "" once the 1 s timeout passes.
    ConnectAnswering(PtyPeer::Mode::Lines, "STATUS_OK,1,2\r\nmore data without end\r\n");
    ASSERT_TRUE(dev.WriteMessageToCOM("VELM_SnapFinger P\r\n", 1));
    EXPECT_EQ("", dev.ReadResponseFromCOM(1));
}

TEST_F(LinkTest, CaptureReaderBufferIsBounded) {
    Connect(PtyPeer::Mode::Lines, [&](const std::string&) {
        peer.Send("STATUS_OK,");
        const std::string block(8192, 'z');
        // Send fails once the peer is stopped, which ends this flood after the test.
        while (peer.Send(block)) {
        }
        return std::string();
    });
    // Replies far beyond the bound are refused long before the 600 s deadline.
    ASSERT_TRUE(dev.WriteMessageToCOM("VELM_SnapFinger P\r\n", 1));
    // The read must end with "" because the bound is exceeded, not because the 600 s deadline ran
    // out.
    EXPECT_EQ("", dev.ReadResponseFromCOM(600));
    dev.connected = false;
    peer.Stop();
}

// ---------------------------------------------------------------------------------------------
// Silent and slow scanners, disconnects and threads. A wait that is not bounded would hang
// these tests (the suite's time limit catches it).

TEST_F(LinkTest, SilentScannerCostsOnlyTheTimeout) {
    Connect(PtyPeer::Mode::Lines, nullptr);
    ASSERT_TRUE(dev.WriteMessageToCOM("VELM_ReadMI \r\n", 1));
    // A scanner that never answers costs each reader, the line reader and the capture reader, only
    // its own 1 s.
    EXPECT_EQ("", dev.ReadResponseFromCOM(1, 32));
    EXPECT_EQ("", dev.ReadResponseFromCOM(1));
}

TEST_F(LinkTest, DribblingScannerCannotStretchTheDeadline) {
    // One byte every 50 ms, forever: each byte comes well within any per-read wait, so only
    // a deadline for the whole call ends these reads.
    Connect(PtyPeer::Mode::Lines, [&](const std::string&) {
        // Idle and Send both return false once the peer stops, so this loop ends at Stop.
        while (peer.Send("a") && peer.Idle(50)) {
        }
        return std::string();
    });
    ASSERT_TRUE(dev.WriteMessageToCOM("VELM_GetTime \r\n", 1));
    // At about 20 bytes per second, the 100000-byte limit is never reached within 1 s, so only the
    // whole-call deadline can end the read.
    EXPECT_EQ("", dev.ReadResponseFromCOM(1, 100000));
    EXPECT_EQ("", dev.ReadResponseFromCOM(1));
    dev.connected = false;
    peer.Stop();
}

TEST_F(LinkTest, DisconnectWakesAWaitingReader) {
    Connect(PtyPeer::Mode::Lines, nullptr);
    std::string result = "unset";
    // Far longer than the suite may run: only the disconnect can end this read.
    std::thread reader([&] {
        // The result is written only if the request went out, so "unset" would show that the write
        // failed.
        if (dev.WriteMessageToCOM("VELM_ReadMC \r\n", 5)) result = dev.ReadResponseFromCOM(600, 4096);
    });
    // Waiting until the peer has the request makes sure the reader is already blocked on the port
    // when the disconnect comes.
    peer.WaitForRequests(1);
    dev.DisconnectDevice();
    reader.join();
    EXPECT_EQ("", result);
    EXPECT_EQ(-1, dev.portFd);
}

TEST_F(LinkTest, ConcurrentCommandsDoNotMix) {
    // Each request is answered with its own payload; a thread that got another thread's
    // answer, or none, saw the exchanges interleave.
    Connect(PtyPeer::Mode::Lines, [](const std::string& request) {
        // The last two characters, the CR LF, are removed and "echo:" is added in front. For
        // payload "A7" the reply is "echo:VELM_RegistrationA7".
        return "echo:" + request.substr(0, request.size() - 2) + "\n";
    });
    std::atomic<int> mismatches{0};
    auto worker = [&](const std::string& tag) {
        for (int i = 0; i < 40; ++i) {
            const std::string payload = tag + std::to_string(i);
            if (dev.StartDeviceRegistrationProcess(payload) != "echo:VELM_Registration" + payload) ++mismatches;
        }
    };
    std::thread a(worker, "A"), b(worker, "B");
    a.join();
    b.join();
    EXPECT_EQ(0, mismatches.load());
    // Two threads with 40 requests each give 80 requests, all of which must reach the peer.
    EXPECT_EQ(80u, peer.Received().size());
}

// A capture reply that comes after the reader gave up must never be taken for the reply to a
// later command, wherever it lands: before the next command goes out, while its reply is
// awaited, or in pieces around it.
TEST_F(LinkTest, LateCaptureReplyNeverAnswersALaterCommand) {
    struct Case {
        const char* name;
        int lateMs;                       // after the capture request, when the reply comes
        std::vector<std::string> pieces;  // the late reply
    } cases[] = {
        {"just after the deadline", 1050, {"STATUS_OK,900,30,1,2,88,END@VELM\r\n"}},
        {"while the next reply is awaited", 1600, {"STATUS_OK,900,30,1,2,88,END@VELM\r\n"}},
        {"noise and several lines", 1600, {"place finger\r\n", "STATUS_OK,900,30\r\n", "1,2,88\r\n", "END@VELM\r\n"}},
        {"a timeout word", 1600, {"CAPTURE_TIMEOUT,END@VELM\r\n"}},
        {"in pieces around the next reply", 1600, {"STATUS_OK,900,3", "0,1,2,88,EN", "D@VELM\r\n"}},
        // The scanner dropped the capture: the next reply costs its own deadline once.
        {"never", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own peer and link, so no bytes left over from one case reach the
        // next.
        PtyPeer peer;
        Device_Comm_Mgmt dev(nullptr);
        dev.portPath = peer.SlavePath();
        ASSERT_TRUE(dev.ConnectDevice());
        dev.connected = true;
        int serial = 0;
        peer.Start(PtyPeer::Mode::Lines, [&](const std::string& request) {
            // The handler runs on the peer's thread, so while it waits here the peer reads no
            // further requests. The capture reply and the next command's answer therefore come in
            // the order the case lays out.
            if (request.rfind("VELM_SnapFinger", 0) == 0) {
                // The scanner is busy with the capture and takes the next command only after it.
                peer.Idle(c.lateMs);
                for (const std::string& p : c.pieces) peer.Send(p);
                return std::string();
            }
            return "SN" + std::to_string(++serial) + "\n";
        });
        // Capture gives up after 1 s. A lateMs of 1050 makes the reply arrive just after that, and
        // 1600 makes it arrive while the serial-number reply is awaited.
        const velm::Expected<std::string> capture = dev.Capture("P", 1);
        ASSERT_FALSE(capture);
        EXPECT_TRUE(capture.error().Is(velm::Errc::timeout)) << capture.error().message();
        // The counter in the handler makes the answers SN1 and SN2 in turn, so each command must
        // get its own answer, in order, with the late capture lines skipped.
        EXPECT_EQ("SN1", dev.GetDeviceSerialNumber());
        EXPECT_EQ("SN2", dev.GetDeviceSerialNumber());
        peer.Stop();
    }
}

TEST_F(LinkTest, CaptureTellsWhyThereIsNoReply) {
    Connect(PtyPeer::Mode::Lines, [&](const std::string&) {
        peer.Send("STATUS_OK,");
        const std::string block(8192, 'z');
        while (peer.Send(block)) {
        }
        return std::string();
    });
    // The same flood as in CaptureReaderBufferIsBounded, but through Capture, which reports
    // overflow as the error instead of returning "".
    const velm::Expected<std::string> flood = dev.Capture("P", 600);
    ASSERT_FALSE(flood);
    EXPECT_TRUE(flood.error().Is(velm::Errc::overflow)) << flood.error().message();
    dev.connected = false;
    peer.Stop();

    dev.connected = false;
    // A capture while disconnected fails with not_connected.
    const velm::Expected<std::string> offline = dev.Capture("P", 1);
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().Is(velm::Errc::not_connected));
}

TEST_F(LinkTest, StopInterruptEndsAWaitingCaptureAndKeepsTheLinkClosed) {
    Connect(PtyPeer::Mode::Lines, nullptr);  // a scanner that waits for a finger forever
    velm::Expected<std::string> result = velm::Error(velm::Errc::io, "unset");
    // Far longer than the suite may run: only the interrupt can end this capture.
    std::thread capture([&] { result = dev.Capture("P", 600); });
    peer.WaitForRequests(1);
    // The interrupt must end a capture that would otherwise wait its full 600 s, with the error
    // woken.
    dev.InterruptForStop();
    capture.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(velm::Errc::woken)) << result.error().message();
    // Whatever still talks to the scanner ends at once, and nothing opens the link again.
    EXPECT_EQ("", dev.GetDeviceSerialNumber());
    dev.connected = false;
    dev.DisconnectDevice();
    EXPECT_FALSE(dev.ConnectDevice());
    EXPECT_EQ(-1, dev.portFd);
}

TEST_F(LinkTest, StopInterruptEndsThePauseBetweenFingers) {
    Connect(PtyPeer::Mode::Lines, nullptr);
    std::atomic<bool> paused{false};
    // Far longer than the suite may run: only the interrupt can end this pause.
    std::thread pause([&] {
        // Without the interrupt this 10-minute pause would outlast the test run, so paused
        // becoming true shows the interrupt ended it.
        dev.PauseUnlessInterrupted(std::chrono::minutes(10));
        paused = true;
    });
    dev.InterruptForStop();
    pause.join();
    EXPECT_TRUE(paused.load());
    // Once stopping, a pause does not wait at all.
    dev.PauseUnlessInterrupted(std::chrono::minutes(10));
}

TEST_F(LinkTest, StateTextsCanBeReadWhileReplaced) {
    const std::string one(64, '1'), two(64, '2');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer alternates between the two texts. Its last pass has i = 1999, which is odd,
        // so the final value is `one`.
        for (int i = 0; i < 2000; ++i) dev.serialNumber = (i % 2) ? one : two;
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const std::string seen = dev.serialNumber;
        // A read that is neither text nor empty would mean a torn value seen during replacement.
        if (!seen.empty() && seen != one && seen != two) ++torn;
    }
    writer.join();
    EXPECT_EQ(0, torn);
    EXPECT_EQ(one, dev.serialNumber.get());
}

// ---------------------------------------------------------------------------------------------
// Binary frame protocol

TEST(OemFrame, BuildsCommandFrames) {
    Device_Comm_Mgmt dev(nullptr);
    uint8_t out[64];
    const uint8_t apply = 0x01;
    // A command frame is the start byte 0x01, a two-byte length (payload + 1), the command, the
    // payload, a checksum and the end byte 0x03. The checksum is the low byte of minus the sum of
    // the bytes after the start byte: 0x00 + 0x02 + 0x3D + 0x01 = 0x40 gives 0xC0.
    ASSERT_EQ(7, dev.BuildOEMCommand(0x3D, &apply, 1, out, sizeof out));
    EXPECT_EQ(Bytes({0x01, 0x00, 0x02, 0x3D, 0x01, 0xC0, 0x03}), std::string(reinterpret_cast<char*>(out), 7));
    ASSERT_EQ(6, dev.BuildOEMCommand(0x70, nullptr, 0, out, sizeof out));
    EXPECT_EQ(Bytes({0x01, 0x00, 0x01, 0x70, 0x8F, 0x03}), std::string(reinterpret_cast<char*>(out), 6));
    // A negative payload length is treated as no payload: 0x00 + 0x01 + 0x48 = 0x49 gives the
    // checksum 0xB7.
    ASSERT_EQ(6, dev.BuildOEMCommand(0x48, &apply, -3, out, sizeof out));  // payload ignored
    EXPECT_EQ(0xB7, out[4]);
    // Seven bytes are needed but only six fit, so the builder returns 0.
    EXPECT_EQ(0, dev.BuildOEMCommand(0x3D, &apply, 1, out, 6));  // does not fit
    EXPECT_EQ(0, dev.CalculateCheckSum(out, 3, 2));
    const uint8_t header[] = {0x01, 0x00, 0x01, 0x48};
    // Summing from index 1 for 3 bytes gives 0x00 + 0x01 + 0x48 = 0x49, and its negation's low
    // byte is 0xB7. Only the low byte is compared.
    EXPECT_EQ(0xB7, dev.CalculateCheckSum(header, 1, 3) & 0xFF);
}

// Builds a reply frame: start byte 0x81, the length of the data plus 1, the command, the data, the
// same negated-sum checksum and 0x03. For example, one zero data byte for command 0x12 gives 0x00
// + 0x02 + 0x12 + 0x00 = 0x14 and a checksum of 0xEC.
std::string AckWithData(uint8_t command, const std::string& data) {
    const int length = static_cast<int>(data.size()) + 1;
    std::string frame = Bytes({0x81, (length >> 8) & 0xFF, length & 0xFF, command}) + data;
    int sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += static_cast<uint8_t>(frame[i]);
    frame += static_cast<char>((-sum) & 0xFF);
    frame += '\x03';
    return frame;
}

struct AckCase {
    const char* name;
    std::string ack;
    int expected;
    // Unless a case says otherwise, the caller's reply buffer is the link's standard OEM reply
    // size.
    std::size_t replyCapacity = Device_Comm_Mgmt::kOEMReplyBufferSize;
};

class OemAckTest : public LinkTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(OemAckTest, EraseResult) {
    const AckCase& c = GetParam();
    ConnectAnswering(PtyPeer::Mode::Frames, c.ack);
    uint8_t frame[32];
    const uint8_t range[8] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x6F, 0xFF};
    int len = dev.BuildOEMCommand(0x12, range, 8, frame, sizeof frame);
    std::vector<uint8_t> reply(c.replyCapacity);
    EXPECT_EQ(c.expected, dev.SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(len), 0x12, 2,
                                                               reply.data(), reply.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Acks, OemAckTest,
    ::testing::Values(AckCase{"NoData", Bytes({0x81, 0x00, 0x02, 0x12, 0x00, 0xEC, 0x03}), 0},
                      AckCase{"ShortAck", Bytes({0x81, 0x00, 0x01, 0x12, 0xED, 0x03}), 0},
                      AckCase{"Refused", Bytes({0x81, 0x00, 0x02, 0x92, 0x00, 0x6C, 0x03}), -5},
                      AckCase{"OtherCommand", Bytes({0x81, 0x00, 0x02, 0x13, 0x00, 0xEB, 0x03}), -4},
                      AckCase{"BadStart", Bytes({0x01, 0x00, 0x02, 0x12, 0x00, 0xEC, 0x03}), -3},
                      AckCase{"BeyondReplyBuffer", Bytes({0x81, 0x04, 0x02, 0x12, 0x00}), -7},
                      AckCase{"BeyondReceiveBuffer", Bytes({0x81, 0x09, 0x00, 0x12, 0x00}), -7, 4096},
                      AckCase{"FitsLargeReply", AckWithData(0x12, std::string(1500, 'd')), 1500, 4096},
                      AckCase{"Truncated", Bytes({0x81, 0x00, 0x09, 0x12, 0x01, 0x02}), -2},
                      AckCase{"Silent", std::string(), -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, OemQueriesDecodeTheirData) {
    Connect(PtyPeer::Mode::Frames, [](const std::string& request) {
        // The command byte is at index 3 of the request frame, after the start byte and the two
        // length bytes.
        const uint8_t command = static_cast<uint8_t>(request[3]);
        switch (command) {
            case 0x48: return AckWithData(command, Bytes({0x78, 0x56, 0x34, 0x12, 0x99}));
            case 0x70: return AckWithData(command, std::string("SN0042\0junk", 11));
            case 0x71: return AckWithData(command, "keybytes");
            case 0x3E: return AckWithData(command, Bytes({1, 0, 0, 0, 0x10, 0, 0, 0, 4, 3, 2, 1}));
            default: return AckWithData(command, std::string());
        }
    });
    // The first four data bytes are read low byte first: 0x12345678 is 305419896, and the fifth
    // byte is ignored.
    EXPECT_EQ("305419896", dev.GetOEMChipNumber());
    // The serial number is cut at the first NUL, and the key bytes come back Base64-encoded.
    EXPECT_EQ("SN0042", dev.GetOEMDeviceSerialNumber());
    EXPECT_EQ("a2V5Ynl0ZXM=", dev.GetOEMDeviceKeyString());
    uint8_t version[64] = {};
    ASSERT_EQ(12, dev.GetOEMDeviceVer(version, sizeof version));
    EXPECT_EQ(4, version[8]);
    // A buffer of 8 bytes is smaller than the 12-byte reply, so the call returns -1 and writes
    // nothing partial. Its request still goes out, which is why seven requests are counted.
    EXPECT_EQ(-1, dev.GetOEMDeviceVer(version, 8));  // never a partial value
    EXPECT_TRUE(dev.EraseFlash());
    EXPECT_TRUE(dev.ApplyImage());

    const std::vector<std::string> sent = peer.Received();
    ASSERT_EQ(7u, sent.size());
    EXPECT_EQ(Bytes({0x01, 0x00, 0x01, 0x48, 0xB7, 0x03}), sent[0]);
    // The erase frame is the sixth request. Its checksum is the low byte of minus 0x19B, the sum
    // of the bytes after the start byte, which gives 0x65.
    EXPECT_EQ(Bytes({0x01, 0x00, 0x09, 0x12, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0E, 0x6F, 0xFF, 0x65, 0x03}), sent[5]);
    EXPECT_EQ(Bytes({0x01, 0x00, 0x02, 0x3D, 0x01, 0xC0, 0x03}), sent[6]);
}

TEST_F(LinkTest, OemQueriesFailWithoutPartialValues) {
    Connect(PtyPeer::Mode::Frames, [](const std::string& request) {
        const uint8_t command = static_cast<uint8_t>(request[3]);
        // All four bytes at 0xFF give the chip number "-1". Every other command is answered with
        // its high bit set, which counts as a refusal.
        if (command == 0x48) return AckWithData(command, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        return AckWithData(static_cast<uint8_t>(command | 0x80), "nope");
    });
    EXPECT_EQ("-1", dev.GetOEMChipNumber());
    EXPECT_EQ("", dev.GetOEMDeviceSerialNumber());
    EXPECT_EQ("", dev.GetOEMDeviceKeyString());
    uint8_t version[16];
    EXPECT_EQ(-1, dev.GetOEMDeviceVer(version, sizeof version));
    EXPECT_FALSE(dev.EraseFlash());
    EXPECT_FALSE(dev.ApplyImage());
}

TEST_F(LinkTest, OemExchangeNeedsAConnection) {
    Connect(PtyPeer::Mode::Frames, nullptr);
    dev.connected = false;
    uint8_t frame[8];
    int len = dev.BuildOEMCommand(0x48, nullptr, 0, frame, sizeof frame);
    // When not connected, the exchange returns -6 and nothing is written. The chip-number query
    // then gives "" rather than "-1".
    EXPECT_EQ(-6, dev.SendCommandAndWaitAckwithPayload(frame, static_cast<int16_t>(len), 0x48, 1, nullptr));
    EXPECT_EQ("", dev.GetOEMChipNumber());
    EXPECT_FALSE(dev.EraseFlash());
    EXPECT_TRUE(peer.Received().empty());
}

}  // namespace
