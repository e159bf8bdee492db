/*
 * Runs the relay's start as one coroutine and turns its outcome into screen updates. The coroutine
 * looks up the host address, stores and draws it, then creates the server and lets the relay host
 * follow it. It records in step_ how far it got, so that the completion handler can turn an
 * exception into a sentence for the user. Later changes of the client list come back through the
 * report callback given to the relay host, and each redraw is built afresh from the current state.
 */
#include "home/my_home_page_state.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

namespace marlinth {
namespace asio = boost::asio;

namespace {

// Boost appends " [system:98]", or more with a source location, to what().
std::string withoutSourceLocation(std::string text) {
    // The last " [" is taken, so brackets earlier in the message survive: "bind: Address already
    // in use [system:98]" loses only its tail. An empty text finds no bracket, and back() is then
    // not evaluated.
    const auto bracket = text.rfind(" [");
    if (bracket != std::string::npos && text.back() == ']')
        text.erase(bracket);
    return text;
}

}  // namespace

StartFailure describeStartFailure(StartStep step, const std::exception_ptr& error) {
    // Stays empty for exceptions that carry no error code; it then matches neither errc below, and
    // the general sentence is used.
    std::error_condition condition;
    std::string detail = "unknown failure";
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // The platform's own number, such as 98 on Linux, becomes the portable condition that
        // std::errc can be compared with.
        condition = e.code().default_error_condition();
        detail = e.what();
    } catch (const boost::system::system_error& e) {
        condition = std::error_code(e.code()).default_error_condition();
        detail = withoutSourceLocation(e.what());
    } catch (const std::exception& e) {
        detail = e.what();
    } catch (...) {
    }
    const std::string notRunning = "The relay is not running. ";
    // Tested before the codes: a permission error while listing interfaces must not be told as a
    // port problem.
    if (step == StartStep::listingInterfaces)
        return {notRunning + "The network interfaces of this computer could not be listed.",
                detail};
    if (condition == std::errc::address_in_use)
        return {notRunning + "Port 3456 is already in use by another program.", detail};
    if (condition == std::errc::permission_denied)
        return {notRunning + "This computer does not allow Marlinth to use port 3456.", detail};
    return {notRunning + "It could not listen on port 3456: " + detail + ".", detail};
}

MyHomePageState::MyHomePageState(HomeScreen& screen, InterfaceLister listInterfaces,
                                 ServerFactory createServer)
    : screen_(screen),
      listInterfaces_(std::move(listInterfaces)),
      createServer_(std::move(createServer)),
      relayHost_(RelayHost::create({.report = [this](const ConnectedClients&) { requestRedraw(); },
                                    .reportBeforeConnectLine = false,
                                    .logDisconnects = true})) {}

MyHomePageState::~MyHomePageState() {
    // The callbacks reach this state through the redraw: hand the server back
    // its do-nothing callbacks, so that none outlives us.
    if (server_) {
        server_->connectCallback = [](const std::shared_ptr<vesk::VeskClient>&) {};
        server_->disconnectCallback = [](const std::shared_ptr<vesk::VeskClient>&) {};
    }
}

void MyHomePageState::goAway(std::chrono::milliseconds bound, std::function<void()> done) {
    if (server_)
        return server_->goAway(bound, std::move(done));
    // Runs inside this call, so the caller must be ready for done before goAway returns.
    done();
}

void MyHomePageState::start(const asio::any_io_executor& executor) {
    if (started_)
        return;
    // Not cleared after a failure, so a second call does not retry.
    started_ = true;
    asio::co_spawn(
        executor, [this] { return startSequence(); },
        [this](std::exception_ptr error) {
            if (error)
                screen_.reportStartFailure(describeStartFailure(step_, error));
        });
}

HomeScreenContent MyHomePageState::content() const {
    return {hostAddress_.value_or("null"), !connectedClients().empty()};
}

asio::awaitable<void> MyHomePageState::startSequence() {
    // Set before the work begins, so that an exception from it is put down to this step.
    step_ = StartStep::listingInterfaces;
    hostAddress_ = co_await printIps();
    requestRedraw();

    step_ = StartStep::creatingServer;
    const std::shared_ptr<vesk::VeskServer> server = co_await createServer_();
    // No co_await from here on: no client can arrive before both callbacks are in place.
    server_ = server;
    relayHost_->follow(server);
}

asio::awaitable<std::optional<std::string>> MyHomePageState::printIps() {
    // An exception from the lister passes through the co_await in startSequence and ends it before
    // a server is created.
    co_return chooseHostAddress(listInterfaces_());
}

void MyHomePageState::requestRedraw() {
    screen_.requestRedraw(content());
}

}  // namespace marlinth
