// The HTTP server as a loop steps it: a whole answer, a stream, an answer
// that comes later, and what a hostile client meets: a huge header, a
// request sent a byte at a time, more clients than it takes, a stream that
// is never read.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/descriptor.h"
#include "platform/http_server.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;

// A server stepped by a poll loop of its own thread, as the station's loop
// steps it; the test's calls on it are made on that thread.
class ServedLoop {
public:
    // The eventfd is non-blocking, so draining it when nothing was written fails at once instead
    // of stalling the loop. The loop thread starts only when Start returned no error, which leaves
    // the thread unjoinable on failure and lets the destructor skip the join.
    ServedLoop(HttpServer::Handler handler, HttpServer::Limits limits)
        : server(SystemClock::Instance(), std::move(handler)), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        // Port 0 lets the kernel choose a free port, read back through Port(); an empty error
        // means the server started, and every test asserts that first.
        error = server.Start("127.0.0.1", 0, limits);
        if (error.empty())
            thread = std::thread([this] { Run(); });
    }
    ~ServedLoop()
    {
        // The flag is set before the wake, so the poll the wake ends is followed by a check that
        // sees it; without the wake the loop would still stop, but only after its poll timed out.
        stop = true;
        Wake();
        if (thread.joinable())
            thread.join();
    }

    // Runs `call` on the loop's thread and returns its value.
    template <typename Call>
    auto Do(Call call)
    {
        // The task and the queued lambda hold references to `call` and `task`; these stay valid
        // because Do does not return until done.get() has seen the task run on the loop thread.
        // The return type follows from call(server), and an exception thrown there comes back out
        // of get().
        std::packaged_task<decltype(call(server))()> task([&] { return call(server); });
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex);
            calls.push_back([&task] { task(); });
        }
        // Without the wake, the queued call would wait for the poll timeout or server traffic
        // before it ran.
        Wake();
        return done.get();
    }

    uint16_t Port() const { return server.Port(); }
    std::string error;

private:
    void Wake()
    {
        const uint64_t one = 1;
        (void)!::write(wake.Get(), &one, sizeof one);
    }
    // Each turn polls the listening descriptor and the eventfd, drains the eventfd, runs the
    // queued calls and steps the server. The wait is the server's WaitMs capped at 100 ms, or 100
    // ms when it has none (a wish of 400 ms polls for 100), so the stop flag is checked at least
    // that often.
    void Run()
    {
        while (!stop) {
            const auto wait = server.WaitMs();
            pollfd fds[] = {{server.Descriptor(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            ::poll(fds, 2, wait ? static_cast<int>(std::min<uint32_t>(*wait, 100)) : 100);
            // Reading resets the eventfd counter to zero, so the next poll blocks again instead of
            // returning at once on a stale wake.
            uint64_t drained = 0;
            (void)!::read(wake.Get(), &drained, sizeof drained);
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                // The queue is swapped out under the lock and run outside it, so a Do from the
                // test thread can queue its call while earlier ones run.
                now.swap(calls);
            }
            for (auto& call : now)
                call();
            // Run is called on every turn, timeouts included, so time-based limits such as
            // requestMs are enforced even when no socket is ready.
            server.Run();
        }
    }

    HttpServer server;
    Descriptor wake;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::function<void()>> calls;
    std::thread thread;
};

// Builds a GET with Connection: close, so the server ends the connection after its answer and a
// plain Receive sees the end rather than waiting out its time limit.
std::string Get(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

// A /stream request opens a stream with its first line, and a /later request returns no answer
// yet; Answer supplies it afterwards. Any other path gets a 200 echoing path and host; the first
// test expects "path /a" for "/a?b=c", so the path arrives without its query.
HttpReply Echo(const HttpRequest& request)
{
    if (request.path == "/stream") {
        HttpReply reply;
        reply.kind = HttpReply::Kind::Stream;
        reply.body = "first\n";
        return reply;
    }
    if (request.path == "/later") {
        HttpReply reply;
        reply.kind = HttpReply::Kind::Later;
        return reply;
    }
    return HttpReply::Text(200, "path " + request.path + " host " + request.host + "\n");
}

// The tests below are sized against these limits: a 64 KiB header against 8 KiB per request, one
// byte every 50 ms against 400 ms per request, and 24 clients against 8 connections.
HttpServer::Limits Small()
{
    HttpServer::Limits limits;
    limits.connections = 8;
    limits.requestMs = 400;
    limits.requestBytes = 8 * 1024;
    limits.backlogBytes = 16 * 1024;
    return limits;
}

TEST(HttpServer, AnswersGetAndRefusesEveryOtherMethod)
{
    ServedLoop loop(Echo, Small());
    ASSERT_EQ(loop.error, "");
    Descriptor get = Connect(loop.Port());
    ASSERT_TRUE(SendText(get.Get(), Get("/a?b=c")));
    const std::string answer = Receive(get.Get(), 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("path /a host localhost"), std::string::npos) << answer;

    Descriptor post = Connect(loop.Port());
    ASSERT_TRUE(SendText(post.Get(), "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"));
    // This request has no Connection: close, so Receive stops at the blank line that ends the
    // status and headers instead of waiting for the connection to close.
    const std::string refused = Receive(post.Get(), 5s, nullptr, "\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 405", 0), 0u) << refused;
}

TEST(HttpServer, AHugeHeaderIsRefusedAndTheConnectionClosed)
{
    ServedLoop loop(Echo, Small());
    ASSERT_EQ(loop.error, "");
    Descriptor client = Connect(loop.Port());
    // The filler alone is 64 KiB, eight times requestBytes.
    const std::string huge = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Filler: " + std::string(64 * 1024, 'x') + "\r\n\r\n";
    SendText(client.Get(), huge);  // the server may close before it has all
    bool closed = false;
    const std::string answer = Receive(client.Get(), 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    // An empty answer is allowed because the server may close without answering at all.
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer;
}

TEST(HttpServer, ARequestSentAByteAtATimeIsCutAtItsLimitWhileOthersAreAnswered)
{
    ServedLoop loop(Echo, Small());
    ASSERT_EQ(loop.error, "");
    Descriptor slow = Connect(loop.Port());
    const std::string request = Get("/slow");
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool closed = false;
    // A byte every 50 ms would take the whole request ~3 s; the limit is 0.4 s.
    while (sent < request.size() && !closed) {
        if (!SendText(slow.Get(), request.substr(sent, 1)))
            break;
        ++sent;
        // The 50 ms receive paces the bytes and also notices when the server has closed.
        Receive(slow.Get(), 50ms, &closed);
        // After the fourth byte the slow request is still incomplete, and another client must be
        // answered meanwhile.
        if (sent == 4) {
            // Meanwhile another client is answered at once.
            Descriptor other = Connect(loop.Port());
            ASSERT_TRUE(SendText(other.Get(), Get("/other")));
            EXPECT_NE(Receive(other.Get(), 2s).find("path /other"), std::string::npos);
        }
    }
    if (!closed)
        Receive(slow.Get(), 1s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(sent, request.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpServer, ClientsBeyondTheLimitWaitTheirTurnAndSilentOnesAreCut)
{
    ServedLoop loop(Echo, Small());
    ASSERT_EQ(loop.error, "");
    std::vector<Descriptor> silent;
    // There are 24 clients, three times the limit of 8, and none of them ever sends.
    for (int i = 0; i < 24; ++i)
        silent.push_back(Connect(loop.Port()));
    std::size_t most = 0;
    for (int i = 0; i < 20; ++i) {
        // Connections is read on the loop thread. It is sampled 20 times, 10 ms apart, and the
        // largest count is kept.
        most = std::max(most, loop.Do([](HttpServer& server) { return server.Connections(); }));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(most, 1u);
    EXPECT_LE(most, 8u);
    // A client with a request gets its turn once the silent ones are cut.
    Descriptor asking = Connect(loop.Port());
    ASSERT_TRUE(SendText(asking.Get(), Get("/turn")));
    // The 8 s leaves room for the silent clients ahead of this one to be cut at the 400 ms limit
    // in turns.
    EXPECT_NE(Receive(asking.Get(), 8s).find("path /turn"), std::string::npos);
    for (Descriptor& client : silent) {
        bool closed = false;
        Receive(client.Get(), 5s, &closed);
        EXPECT_TRUE(closed);
    }
}

TEST(HttpServer, AStreamGoesOutInOrderAndOneNeverReadIsDroppedAtItsBacklog)
{
    // The vector is written by the handler on the loop thread and read only through Do, which also
    // runs there, so it needs no lock.
    std::vector<std::uint64_t> opened;
    ServedLoop loop(
        [&opened](const HttpRequest& request) {
            HttpReply reply = Echo(request);
            if (reply.kind == HttpReply::Kind::Stream)
                opened.push_back(request.id);
            return reply;
        },
        Small());
    ASSERT_EQ(loop.error, "");

    Descriptor reader = Connect(loop.Port());
    ASSERT_TRUE(SendText(reader.Get(), Get("/stream")));
    EXPECT_NE(Receive(reader.Get(), 5s, nullptr, "first").find("first"), std::string::npos);
    const std::uint64_t readerId = loop.Do([&](HttpServer&) { return opened.back(); });
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(loop.Do([&](HttpServer& server) { return server.Send(readerId, "line " + std::to_string(i) + "\n"); }));
    const std::string lines = Receive(reader.Get(), 5s, nullptr, "line 2");
    EXPECT_LT(lines.find("line 0"), lines.find("line 1"));
    EXPECT_LT(lines.find("line 1"), lines.find("line 2"));

    Descriptor sleeper = Connect(loop.Port());
    ASSERT_TRUE(SendText(sleeper.Get(), Get("/stream")));
    // The test waits until the handler has opened the second stream, so opened.back() is the
    // sleeper's id.
    while (loop.Do([&](HttpServer&) { return opened.size(); }) < 2)
        std::this_thread::sleep_for(10ms);
    const std::uint64_t sleeperId = loop.Do([&](HttpServer&) { return opened.back(); });
    // The socket's buffers take some; the backlog the rest, up to its limit.
    const std::string chunk(8 * 1024, 'z');
    int sends = 0;
    // The loop stops at the first refused Send. 2000 chunks of 8 KiB would be about 16 MB, far
    // beyond the 16 KiB backlog plus socket buffers, so a bounded backlog refuses well before
    // that.
    while (sends < 2000 && loop.Do([&](HttpServer& server) { return server.Send(sleeperId, chunk); }))
        ++sends;
    EXPECT_LT(sends, 2000) << "a stream nobody reads grew without bound";
    // The reader is not held up by the sleeper.
    EXPECT_TRUE(loop.Do([&](HttpServer& server) { return server.Send(readerId, "after\n"); }));
    EXPECT_NE(Receive(reader.Get(), 5s, nullptr, "after").find("after"), std::string::npos);
}

TEST(HttpServer, ALaterAnswerReachesItsClientOnceGiven)
{
    std::vector<std::uint64_t> waiting;
    ServedLoop loop(
        [&waiting](const HttpRequest& request) {
            if (request.path == "/later")
                waiting.push_back(request.id);
            return Echo(request);
        },
        Small());
    ASSERT_EQ(loop.error, "");
    Descriptor client = Connect(loop.Port());
    ASSERT_TRUE(SendText(client.Get(), Get("/later")));
    while (loop.Do([&](HttpServer&) { return waiting.size(); }) < 1)
        std::this_thread::sleep_for(10ms);
    // No bytes within 200 ms show that a Later reply holds the answer back until Answer is called.
    EXPECT_EQ(Receive(client.Get(), 200ms), "");
    loop.Do([&](HttpServer& server) {
        // The id recorded by the handler names the connection the answer goes to.
        server.Answer(waiting.front(), HttpReply::Text(200, "late but here\n"));
        return 0;
    });
    EXPECT_NE(Receive(client.Get(), 5s).find("late but here"), std::string::npos);
}

}  // namespace
