// The support tool's connection: one tool at a time, bounded writes, stuck tools let go.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "service/Commons.h"
#include "service/NotificationSink.h"
#include "service/UniqueFd.h"

namespace {

using velm::NotificationSink;
using velm::UniqueFd;
using Clock = std::chrono::steady_clock;

// A connected pair: the service's end goes to the sink, the tool's end stays here.
struct Tool {
    Tool() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        // A small buffer makes "stops reading" quick to reach.
        int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        connection = NotificationSink::Instance().Attach(UniqueFd(sv[0]));
        end.reset(sv[1]);
    }
    ~Tool() { NotificationSink::Instance().Detach(connection); }

    // Everything readable within timeoutMs; stops at end of stream.
    std::string Read(int timeoutMs, bool* ended = nullptr) {
        std::string out;
        pollfd p{end.get(), POLLIN, 0};
        while (::poll(&p, 1, timeoutMs) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(end.get(), buf, sizeof buf, 0);
            if (n <= 0) {
                if (ended) *ended = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
            timeoutMs = 50;
        }
        return out;
    }

    std::shared_ptr<velm::SupportConnection> connection;
    UniqueFd end;
};

TEST(NotificationSink, NewToolReplacesTheOld) {
    Tool first;
    ASSERT_TRUE(first.end.valid());
    Tool second;
    ASSERT_TRUE(second.end.valid());
    EXPECT_TRUE(NotificationSink::Instance().Send("hello\r\n"));
    bool ended = false;
    EXPECT_EQ(first.Read(2000, &ended), "");
    EXPECT_TRUE(ended) << "the replaced tool sees the end of its connection";
    EXPECT_EQ(second.Read(2000), "hello\r\n");
    EXPECT_EQ(Commons::supportClientsock.load(), second.connection->fd());
    // An answer meant for the replaced tool goes nowhere.
    EXPECT_FALSE(NotificationSink::Instance().SendTo(first.connection, "late answer\r\n"));
    EXPECT_TRUE(NotificationSink::Instance().SendTo(second.connection, "answer\r\n"));
    EXPECT_EQ(second.Read(2000), "answer\r\n");
}

TEST(NotificationSink, DetachForgetsTheTool) {
    {
        Tool t;
        ASSERT_TRUE(NotificationSink::Instance().HasTool());
    }
    EXPECT_FALSE(NotificationSink::Instance().HasTool());
    EXPECT_EQ(Commons::supportClientsock.load(), -1);
    EXPECT_FALSE(NotificationSink::Instance().Send("nobody\r\n"));
}

TEST(NotificationSink, ToolThatStopsReadingNeverHoldsTheWriterAndIsLetGo) {
    Tool t;
    ASSERT_TRUE(t.end.valid());
    const std::string line = std::string(1000, 'x') + "\r\n";
    auto longest = Clock::duration::zero();
    const auto start = Clock::now();
    // Keep notifying until the sink gives up on the tool; bounded by the stuck limit.
    while (NotificationSink::Instance().HasTool() && Clock::now() - start < std::chrono::seconds(30)) {
        const auto before = Clock::now();
        (void)NotificationSink::Instance().Send(line);
        longest = std::max(longest, Clock::now() - before);
    }
    EXPECT_FALSE(NotificationSink::Instance().HasTool()) << "a stuck tool is disconnected";
    // Each write waited at most its budget (with room for a loaded machine).
    EXPECT_LT(longest, NotificationSink::kSendBudget * 4);
    // The tool got what fitted, then the end of the stream.
    bool ended = false;
    const std::string got = t.Read(2000, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.compare(0, line.size(), line), 0);
}

}  // namespace
