// Notifications on standard output and to a connected support tool.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service/Commons.h"
#include "service/NotificationSink.h"
#include "service/UniqueFd.h"

namespace {

// Reads what is there on fd within a generous guard time (the data is sent before we poll).
std::string ReadAvailable(int fd) {
    // The first poll waits up to five seconds for anything to arrive. Once some bytes are in,
    // later polls use a zero timeout, so the loop drains only what is already queued and returns
    // without waiting after the last chunk.
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, out.empty() ? 5000 : 0) > 0) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A return of 0 means the peer closed its end and a negative one is an error; either ends
        // the read with what was gathered so far.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct SupportTool {
    // If socketpair fails, connection stays null and tool stays invalid, which the tests check
    // with valid() before relying on it.
    SupportTool() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            connection = velm::NotificationSink::Instance().Attach(velm::UniqueFd(sv[0]));
            tool.reset(sv[1]);
        }
    }
    ~SupportTool() { velm::NotificationSink::Instance().Detach(connection); }
    std::shared_ptr<velm::SupportConnection> connection;
    velm::UniqueFd tool;
};

}  // namespace

TEST(Notification, StandardOutputOnlyWithoutTool) {
    ASSERT_EQ(Commons::supportClientsock.load(), -1) << "nobody connected at start";
    testing::internal::CaptureStdout();
    Commons::ShowNotification("Setting Device Time");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Notification: Setting Device Time\n");
}

TEST(Notification, ToolReceivesMessageWithCrLf) {
    SupportTool t;
    ASSERT_TRUE(t.tool.valid());
    testing::internal::CaptureStdout();
    Commons::ShowNotification("MSG: clock set");
    Commons::ShowNotification("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Notification: MSG: clock set\nNotification: \n");
    EXPECT_EQ(ReadAvailable(t.tool.get()), "MSG: clock set\r\n\r\n");
}

TEST(Notification, ClosedToolDoesNotRaiseSigpipe) {
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end this test process
    {
        SupportTool t;
        // Closing the tool's end leaves the service writing to a socket whose peer is gone. The
        // test passes only if both notifications return and still reach standard output.
        t.tool.reset();
        testing::internal::CaptureStdout();
        Commons::ShowNotification("first after close");
        Commons::ShowNotification("second after close");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Notification: first after close\nNotification: second after close\n");
    }
    ::sigaction(SIGPIPE, &old, nullptr);
}
