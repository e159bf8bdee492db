#include "home/my_home_page_state.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "server/listening_server.hpp"
#include "support/relay_loop.hpp"
#include "support/ws_peer.hpp"
#include "vesk/dev_log.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace marlinth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The platform's own words for a port in use: strerror's on Linux, the
// system's message table (localised) on Windows. Wine has no text for it.
std::string addressInUseText() {
    return boost::system::error_code(asio::error::address_in_use).message();
}

// One thing the host did, with the ids of connectedClients at that moment.
struct Event {
    std::string kind;  // "redraw", "log", "failure" or "createServer"
    std::string text;  // the address ("+ true" when shown), the log line, the message
    // Filled for failures, empty for the other kinds.
    std::string detail;
    std::vector<std::string> connected;
};

std::string connectedLine(const std::string& id) {
    return "Client(" + id + ") Connected!";
}
std::string disconnectedLine(const std::string& id) {
    return "Client(" + id + ") Disconnected!";
}

// The id inside a "Client(<id>) Connected!" line.
std::string idOf(const std::string& line) {
    // In "Client(ab-1) Connected!" the brackets are at 6 and 11, so 4 characters from 7 on are
    // taken. Without brackets both positions are npos, the sums wrap around, and the whole line
    // comes back.
    const auto open = line.find('('), close = line.find(')');
    return line.substr(open + 1, close - open - 1);
}

// HomeScreen is a private base, so the tests cannot call the screen's methods themselves; they see
// just the events that record has stored.
class MyHomePageStateTest : public ::testing::Test, private HomeScreen {
protected:
    MyHomePageStateTest() {
        // Installed before the loop exists, so that no line written there is missed. record copes
        // with state_ still being null.
        vesk::setDevLogSink([this](std::string_view line) { record("log", std::string(line)); });
        loop_ = std::make_unique<test::RelayLoop>();
    }

    ~MyHomePageStateTest() override {
        // The state goes on its loop, while the loop's sockets still exist.
        loop_->onRelay([this] { state_.reset(); });
        // The loop goes while the sink, port_, mutex_ and events_ still exist, because what runs
        // on it writes to them. Left to the order of declaration, events_ and mutex_ would be
        // destroyed before it.
        loop_.reset();
        vesk::setDevLogSink(nullptr);
    }

    // Makes the host with lister, serving on endpoint, and runs start on the loop.
    void start(MyHomePageState::InterfaceLister lister,
               tcp::endpoint endpoint = {asio::ip::make_address("127.0.0.1"), 0}) {
        // The lambda is itself the coroutine: this and endpoint are read from the lambda object,
        // not from the coroutine's frame, so that object has to live until the server is made.
        auto factory = [this, endpoint]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
            // Noted before the bind is tried, so the event is there even when creating the server
            // fails.
            record("createServer", "");
            auto server = co_await vesk::detail::createServerOn(endpoint);
            // Port 0 lets the system pick a free port, and its number is known after the bind.
            // Storing it here means that a port_ other than 0 belongs to a server that exists.
            port_ = server->localEndpoint().port();
            co_return server;
        };
        loop_->onRelay([this, lister = std::move(lister), factory] {
            // The cast has to stand inside this class: the base is private, so make_unique could
            // not convert the fixture to HomeScreen by itself.
            state_ =
                std::make_unique<MyHomePageState>(static_cast<HomeScreen&>(*this), lister, factory);
            state_->start(loop_->context().get_executor());
        });
    }

    // A second start on the same state, to show that it repeats neither the lookup nor the
    // creation of the server.
    void startAgain() {
        loop_->onRelay([this] { state_->start(loop_->context().get_executor()); });
    }

    // The lister keeps its own copy of the interfaces and returns a fresh one at each call, so it
    // may be called again after the test's temporary list is gone.
    static MyHomePageState::InterfaceLister listing(std::vector<NetworkInterface> interfaces) {
        return [interfaces] { return interfaces; };
    }

    // The condition ignores the events and looks at port_ alone. After a timeout the test is
    // marked as failed but goes on, with 0 as the port.
    unsigned short waitForPort() {
        EXPECT_TRUE(waitFor([this](const auto&) { return port_ != 0; }));
        return port_;
    }

    // A copy, so a test can index it without the lock. Events recorded later are not in it: fetch
    // it after the wait that the assertions depend on.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Polls until condition holds on the events so far; false after the timeout.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds timeout = test::defaultTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition comes before the deadline, so it is tested at least once, and once more
        // after the last sleep. It runs without the lock, on a copy of the list.
        while (!condition(events())) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // At least count, not exactly: more events may arrive between two polls. Tests that need an
    // exact number compare it themselves afterwards.
    bool waitForKind(const std::string& kind, std::size_t count) {
        return waitFor([&](const auto& all) { return ofKind(all, kind).size() >= count; });
    }

    static std::vector<Event> ofKind(const std::vector<Event>& all, const std::string& kind) {
        std::vector<Event> found;
        for (const auto& event : all)
            if (event.kind == kind)
                found.push_back(event);
        return found;
    }

    template <class F>
    auto onRelay(F fn) {
        return loop_->onRelay(std::move(fn));
    }

    // Empty until start has run. Tests reach it through onRelay, which also keeps their reads from
    // overlapping with the host's own work.
    std::unique_ptr<MyHomePageState> state_;  // on the loop only

private:
    void requestRedraw(HomeScreenContent content) override {
        record("redraw", content.address + (content.anyClientConnected ? " true" : ""));
    }

    void reportStartFailure(StartFailure failure) override {
        record("failure", failure.message, failure.detail);
    }

    // On the loop: every caller runs there.
    void record(std::string kind, std::string text, std::string detail = "") {
        // The clients are read here, at the moment of the event, so a test can tell whether the
        // list was changed before or after it. state_ is null while the host is being built and
        // also while reset destroys it; a line logged then gets an empty list instead of touching
        // a half-destroyed host.
        Event event{std::move(kind), std::move(text), std::move(detail), {}};
        if (state_)
            for (const auto& client : state_->connectedClients())
                event.connected.emplace_back(client->id());
        // The lock covers just the append, since state_ belongs to the loop and needs none.
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    std::unique_ptr<test::RelayLoop> loop_;
    // 0 means that there is no server yet. Atomic because the loop writes it and the test's thread
    // polls it.
    std::atomic<unsigned short> port_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
};

TEST_F(MyHomePageStateTest, AddressIsLookedUpStoredAndDrawnOnceBeforeTheServerIsCreated) {
    int lookups = 0;  // read and written on the loop only
    start([&lookups]() -> std::vector<NetworkInterface> {
        // Later listings differ: a changed network must not change the address.
        if (++lookups > 1)
            return {{"eth0", {"192.168.99.99"}}};
        return {{"lo", {"127.0.0.1", "::1"}}, {"wlan0", {}}, {"eth0", {"10.0.0.7", "2001:db8::7"}}};
    });
    startAgain();
    test::WsPeer peer(waitForPort());
    // The first redraw shows the address, the second follows from the peer's connection. Waiting
    // for it ensures that the events indexed below are present.
    ASSERT_TRUE(waitForKind("redraw", 2));

    const auto all = events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].kind, "redraw");
    EXPECT_EQ(all[0].text, "10.0.0.7");
    EXPECT_EQ(all[1].kind, "createServer");
    EXPECT_EQ(ofKind(all, "createServer").size(), 1u);
    EXPECT_EQ(ofKind(all, "redraw")[1].text, "10.0.0.7 true");
    EXPECT_EQ(onRelay([this] { return state_->hostAddress(); }), "10.0.0.7");
    EXPECT_EQ(onRelay([&lookups] { return lookups; }), 1);
}

TEST_F(MyHomePageStateTest, TrueIsShownWhileAnyClientIsConnected) {
    // Only loopback and link-local addresses: "null" for good, and the relay serves all the same.
    start(listing({{"lo", {"127.0.0.1", "::1"}}, {"eth0", {"fe80::a00:27ff:fe4e:66a1%eth0"}}}));
    const unsigned short port = waitForPort();
    const auto redraws = [this] {
        std::vector<std::string> texts;
        for (const auto& event : ofKind(events(), "redraw")) texts.push_back(event.text);
        return texts;
    };

    auto first = std::make_unique<test::WsPeer>(port);
    ASSERT_TRUE(waitForKind("redraw", 2));
    auto second = std::make_unique<test::WsPeer>(port);
    ASSERT_TRUE(waitForKind("redraw", 3));
    first->close();
    ASSERT_TRUE(waitForKind("redraw", 4));
    // One redraw for the start, one for each connection and one for the first close: the host
    // redraws even when the text stays the same. After that close one client is left, so "true"
    // remains.
    EXPECT_EQ(redraws(), (std::vector<std::string>{"null", "null true", "null true", "null true"}));

    second.reset();  // the connection drops without a close frame
    ASSERT_TRUE(waitForKind("redraw", 5));
    EXPECT_EQ(redraws().back(), "null");
    EXPECT_TRUE(onRelay([this] { return state_->connectedClients().empty(); }));
}

TEST_F(MyHomePageStateTest, ConnectAndDisconnectAreLoggedWithTheSameId) {
    start(listing({{"eth0", {"192.168.1.20"}}}));
    test::WsPeer peer(waitForPort());
    // Closing waits for the first line, so the two log lines cannot come in another order.
    ASSERT_TRUE(waitForKind("log", 1));
    peer.close();
    ASSERT_TRUE(waitForKind("log", 2));

    const auto logs = ofKind(events(), "log");
    ASSERT_EQ(logs.size(), 2u);
    const std::string id = idOf(logs[0].text);
    EXPECT_EQ(id.size(), 36u);
    // The id is taken from the first line and both lines are rebuilt from it, which checks the
    // wording as well as the equality of the ids.
    EXPECT_EQ(logs[0].text, connectedLine(id));
    EXPECT_EQ(logs[1].text, disconnectedLine(id));
    EXPECT_TRUE(logs[1].connected.empty());  // removed before the line is written
    EXPECT_TRUE(onRelay([this] { return state_->connectedClients().empty(); }));
}

TEST_F(MyHomePageStateTest, ConnectStepsAllRunBeforeTheClientsFirstEventIsHandled) {
    start(listing({{"eth0", {"192.168.1.20"}}}));
    const unsigned short port = waitForPort();
    test::WsPeer listener(port);
    // The listener must be fully connected before the sender comes; otherwise the events of the
    // two connections could not be told apart by the number of clients.
    ASSERT_TRUE(waitForKind("redraw", 2));

    test::WsPeer sender(port);
    sender.sendText(R"({"event":"ORDER","data":{"table":7}})");  // at once, no waiting
    EXPECT_EQ(listener.receiveText(), R"({"event":"ORDER","data":{"table":7}})");
    // Two lines for the connections and one for the data of the event.
    ASSERT_TRUE(waitFor([](const auto& all) { return ofKind(all, "log").size() >= 3; }));

    const auto all = events();
    // The list's size stands for "not found". ends_with is case-sensitive, so "Disconnected!" does
    // not match, and the two clients single out the sender's line from the listener's.
    std::size_t announced = all.size();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == "log" && all[i].text.ends_with("Connected!") &&
            all[i].connected.size() == 2)
            announced = i;
    // Fails when nothing was found and also guards the two indexes after announced. With redraw,
    // createServer, log, redraw, log, redraw, log, announced is 4 and the last index read is 6 of
    // 7 entries.
    ASSERT_LT(announced + 2, all.size());
    const std::string id = idOf(all[announced].text);
    // Appended, then logged, then the redraw, then (the relay proves it) the handlers.
    EXPECT_EQ(all[announced].connected.back(), id);
    EXPECT_EQ(all[announced + 1].kind, "redraw");
    EXPECT_EQ(all[announced + 1].text, "192.168.1.20 true");
    EXPECT_EQ(all[announced + 2].kind, "log");
    EXPECT_EQ(all[announced + 2].text, R"({"table":7})");
}

TEST_F(MyHomePageStateTest, TakenPortKeepsTheAddressShownAndReportsTheFailure) {
    asio::io_context other;
    // Binds and listens at once, on a port that the system picks, and holds it until the test
    // ends. The context is not run: occupying the port needs no handler.
    tcp::acceptor taken(other, {asio::ip::make_address("127.0.0.1"), 0});
    const auto endpoint = taken.local_endpoint();
    start(listing({{"eth0", {"192.168.1.20"}}}), endpoint);
    ASSERT_TRUE(waitForKind("failure", 1));

    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, "redraw");
    EXPECT_EQ(all[0].text, "192.168.1.20");
    EXPECT_EQ(all[1].kind, "createServer");
    // The message says 3456 although this test occupies another port; the endpoint that was really
    // tried appears in the detail.
    EXPECT_EQ(all[2].text,
              "The relay is not running. Port 3456 is already in use by another program.");
    EXPECT_EQ(all[2].detail,
              "bind 127.0.0.1:" + std::to_string(endpoint.port()) + ": " + addressInUseText());
    const auto content = onRelay([this] { return state_->content(); });
    EXPECT_EQ(content.address, "192.168.1.20");
    EXPECT_FALSE(content.anyClientConnected);
}

TEST_F(MyHomePageStateTest, FailedListingIsReportedAndNothingElseHappens) {
    start([]() -> std::vector<NetworkInterface> {
        throw std::runtime_error("netlink: Operation not permitted");
    });
    ASSERT_TRUE(waitForKind("failure", 1));

    const auto all = events();
    // One event in all: the exception ends the start before the first redraw and before the
    // factory is called.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text,
              "The relay is not running. The network interfaces of this computer could not be "
              "listed.");
    EXPECT_EQ(all[0].detail, "netlink: Operation not permitted");
    EXPECT_EQ(onRelay([this] { return state_->hostAddress(); }), std::nullopt);
}

TEST(StartFailureTest, UserIsToldWhyInPlainWords) {
    // Static because an error_code keeps just a pointer to the location. The case that uses it
    // expects a detail without file or line, so the location must not slip into the text.
    static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
    const auto boostError = [](boost::system::error_code code, const char* what) {
        return std::make_exception_ptr(boost::system::system_error(code, what));
    };
    const auto stdError = [](std::errc code, const char* what) {
        return std::make_exception_ptr(std::system_error(std::make_error_code(code), what));
    };
    struct Case {
        const char* name;
        StartStep step;
        std::exception_ptr error;
        const char* message;
        std::string detail;
    };
    // While the server is being created, the error's code picks the message, and an error without
    // a known code is quoted in it. While the interfaces are listed, the step alone decides:
    // permission_denied there does not lead to the sentence about the port.
    const Case cases[] = {
        {"port taken", StartStep::creatingServer,
         stdError(std::errc::address_in_use, "bind 0.0.0.0:3456"),
         "Port 3456 is already in use by another program.",
         "bind 0.0.0.0:3456: " + std::make_error_code(std::errc::address_in_use).message()},
        {"port taken, as Boost reports it", StartStep::creatingServer,
         boostError({asio::error::address_in_use, boost::system::system_category(), &here},
                    "bind 0.0.0.0:3456"),
         "Port 3456 is already in use by another program.",
         "bind 0.0.0.0:3456: " + addressInUseText()},
        {"port refused", StartStep::creatingServer,
         boostError(asio::error::access_denied, "bind 0.0.0.0:3456"),
         "This computer does not allow Marlinth to use port 3456.",
         "bind 0.0.0.0:3456: " + boost::system::error_code(asio::error::access_denied).message()},
        {"anything else while creating", StartStep::creatingServer,
         std::make_exception_ptr(std::runtime_error("out of descriptors")),
         "It could not listen on port 3456: out of descriptors.", "out of descriptors"},
        {"listing", StartStep::listingInterfaces,
         stdError(std::errc::permission_denied, "getifaddrs"),
         "The network interfaces of this computer could not be listed.",
         "getifaddrs: Permission denied"},
    };
    for (const auto& [name, step, error, message, detail] : cases) {
        SCOPED_TRACE(name);
        const StartFailure failure = describeStartFailure(step, error);
        EXPECT_EQ(failure.message, std::string("The relay is not running. ") + message);
        EXPECT_EQ(failure.detail, detail);
    }
}

}  // namespace
}  // namespace marlinth
