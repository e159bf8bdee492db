#pragma once

#include <memory>

#include <QMainWindow>

#include "home/my_home_page_state.hpp"
#include "shared/print_ips.hpp"

class QEvent;
class QLabel;

namespace marlinth {

class RelayThread;

// Where the window's host gets its address and its server; tests replace them.
struct HomePageServices {
    MyHomePageState::InterfaceLister listInterfaces = listNetworkInterfaces;
    MyHomePageState::ServerFactory createServer = [] { return vesk::Vesk::createServer(); };
};

// The only screen: a top bar over a centred column with the address and, while
// any device is connected, "true". Owns the relay's thread and the host state,
// which lives there; this side only draws the copies the host sends.
class MyHomePage : public QMainWindow {
    Q_OBJECT

public:
    explicit MyHomePage(HomePageServices services = {}, QWidget* parent = nullptr);
    // Stops the relay's loop and joins its thread before anything is torn down.
    ~MyHomePage() override;

    // Shows content at the next frame.
    void render(const HomeScreenContent& content);
    // Tells the user, in a modal message box, and standard error that the
    // relay is not running; the screen stays as it is.
    void reportStartFailure(const StartFailure& failure);

    // The relay's loop and the host that lives on it: touch the host only from
    // a function posted to the loop.
    boost::asio::io_context& relayContext();
    const MyHomePageState& hostState() const { return *state_; }

protected:
    bool event(QEvent* event) override;

private:
    class QueuedScreen;

    QLabel* address_;
    QLabel* connected_;
    bool firstFrameSeen_ = false;
    std::unique_ptr<RelayThread> relay_;
    std::unique_ptr<QueuedScreen> screen_;
    std::unique_ptr<MyHomePageState> state_;
};

}  // namespace marlinth
