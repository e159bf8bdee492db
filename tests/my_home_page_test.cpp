#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QTest>
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "server/listening_server.hpp"
#include "shared/colour_scheme.hpp"
#include "support/ws_peer.hpp"
#include "vesk/vesk_server_helper.hpp"
#include "window/my_app.hpp"

namespace marlinth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An upper limit, not a delay: the waits end as soon as their condition holds.
constexpr int waitMs = 5000;

// Notes whether the page has painted yet.
struct PaintWatch : QObject {
    // Atomic because the GUI thread sets it and the lister reads it on the relay's loop.
    std::atomic<bool> painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        // False passes the event on, so the page still paints.
        return false;
    }
};

// The window as a user starts it, with the address listing and the server
// replaced where a test needs to: a fixed listing, and a free loopback port
// unless the test wants the real 0.0.0.0:3456.
class MyHomePageTest : public ::testing::Test {
protected:
    void makeApp(MyHomePageState::InterfaceLister lister, bool realPort = false) {
        HomePageServices services;
        services.listInterfaces = std::move(lister);
        // With realPort, createServer is left as HomePageServices sets it up.
        if (!realPort) {
            services.createServer = [this]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
                auto server =
                    co_await vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0});
                port_ = server->localEndpoint().port();
                co_return server;
            };
        }
        app_ = std::make_unique<MyApp>(std::move(services));
    }

    static MyHomePageState::InterfaceLister listing(std::vector<NetworkInterface> interfaces) {
        return [interfaces] { return interfaces; };
    }

    MyHomePage& page() { return app_->homePage(); }
    // Searches by object name and gives null when no label has it. The helpers below use the
    // result unchecked, so the names in the page and in these tests must agree.
    QLabel* label(const char* name) { return page().findChild<QLabel*>(name); }
    QString address() { return label("address")->text(); }
    // isHidden looks at the label's own state, whereas isVisible would also be false as long as
    // the window is not shown.
    bool trueShown() { return !label("connected")->isHidden(); }

    void showPage() {
        app_->show();
        // A failure here leaves showPage but not the test that called it, which goes on with its
        // next line.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page()));
    }

    unsigned short waitForPort() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return port_ != 0; }, waitMs));
        return port_;
    }

    // Runs fn on the relay's loop and returns its result.
    template <class F>
    auto onRelay(F fn) {
        // The task carries a result or an exception of fn back to the caller. Qt events are not
        // handled while this waits, so fn must not wait for something that the GUI thread has to
        // do.
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(page().relayContext(), [&task] { task(); });
        if (result.wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("the relay loop did not answer within 10 s");
        return result.get();
    }

    std::size_t connectedCount() {
        return onRelay([this] { return page().hostState().connectedClients().size(); });
    }

    // Returns once the page has drawn every copy that the host queued so far:
    // a sentinel queued behind them from the relay's loop has arrived.
    bool pageCaughtUp() {
        // Shared with the queued call, which may still run after a timeout has ended this
        // function.
        auto arrived = std::make_shared<std::atomic<bool>>(false);
        onRelay([this, arrived] {
            QMetaObject::invokeMethod(
                &page(), [arrived] { *arrived = true; }, Qt::QueuedConnection);
        });
        return QTest::qWaitFor([&] { return arrived->load(); }, waitMs);
    }

    // Read by the relay's loop: declared before the app, so they outlive it.
    std::atomic<unsigned short> port_ = 0;
    std::promise<void> lookupGate_;
    std::atomic<int> lookups_ = 0;
    std::atomic<bool> paintedBeforeLookup_ = false;
    PaintWatch paintWatch_;
    std::unique_ptr<MyApp> app_;
};

TEST_F(MyHomePageTest, ShowsNullWithoutTrueUntilTheLookupThatFollowsTheFirstFrame) {
    // A shared_future can be copied, and so can the lambda that holds it; a plain future would
    // make the lambda move-only.
    auto gateOpen = lookupGate_.get_future().share();
    makeApp([this, gateOpen]() -> std::vector<NetworkInterface> {
        paintedBeforeLookup_ = paintWatch_.painted.load();
        ++lookups_;
        // The limit lets the loop go on when a failed assertion leaves the test before the gate is
        // opened.
        gateOpen.wait_for(10s);  // a slow lookup: the test decides when it ends
        return {{"lo", {"127.0.0.1"}}, {"eth0", {"10.0.0.7", "2001:db8::7"}}};
    });
    page().installEventFilter(&paintWatch_);

    // Events are handled but the page is not shown yet, so a lookup started by its construction
    // alone would be noticed here.
    QApplication::processEvents();
    EXPECT_EQ(address(), "null");
    EXPECT_TRUE(label("connected")->isHidden());
    EXPECT_EQ(lookups_, 0);

    showPage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lookups_ == 1; }, waitMs));
    EXPECT_TRUE(paintedBeforeLookup_);
    // The lookup is still held at the gate, so "null" must survive whatever is queued by now.
    QApplication::processEvents();
    EXPECT_EQ(address(), "null");
    EXPECT_FALSE(trueShown());

    lookupGate_.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return address() == "10.0.0.7"; }, waitMs));
    EXPECT_FALSE(trueShown());
    waitForPort();
    EXPECT_EQ(lookups_, 1);

    // The address is selectable, "true" is not.
    label("address")->setSelection(0, 4);
    EXPECT_EQ(label("address")->selectedText(), "10.0");
    EXPECT_EQ(label("connected")->textInteractionFlags(), Qt::NoTextInteraction);
}

TEST_F(MyHomePageTest, TrueAppearsWithTheFirstClientAndGoesWithTheLast) {
    makeApp(listing({{"eth0", {"192.168.1.20"}}}));
    showPage();
    const unsigned short port = waitForPort();
    ASSERT_TRUE(QTest::qWaitFor([&] { return address() == "192.168.1.20"; }, waitMs));
    // "true" being absent proves something only once the page has drawn what was queued; otherwise
    // it might just be late.
    ASSERT_TRUE(pageCaughtUp());
    EXPECT_FALSE(trueShown());

    auto first = std::make_unique<test::WsPeer>(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return trueShown(); }, waitMs));
    test::WsPeer second(port);
    // A second client changes nothing on the page, so its arrival has to be watched in the host.
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedCount() == 2; }, waitMs));

    first->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedCount() == 1; }, waitMs));
    // The count drops on the loop before the page hears of it. Without this wait a page that
    // wrongly hides "true" could still pass.
    ASSERT_TRUE(pageCaughtUp());
    EXPECT_TRUE(trueShown());

    second.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !trueShown(); }, waitMs));
    EXPECT_EQ(connectedCount(), 0u);
    EXPECT_EQ(address(), "192.168.1.20");
}

TEST_F(MyHomePageTest, TakenPortKeepsTheAddressNeverShowsTrueAndTellsTheUser) {
    asio::io_context other;
    // Taken before the app exists and held until the end of the test, so the app's own bind of
    // 3456 fails.
    tcp::acceptor taken(other, {asio::ip::make_address("0.0.0.0"), 3456});
    makeApp(listing({{"eth0", {"192.168.1.20"}}}), /*realPort=*/true);
    showPage();

    // The page makes the box later, so the lambda searches again at each poll and keeps the
    // pointer it finds. The box is a child of the page and is not deleted here.
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (box = page().findChild<QMessageBox*>("startFailure")) != nullptr; }, waitMs));
    EXPECT_EQ(box->text(),
              "The relay is not running. Port 3456 is already in use by another program.");
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(address(), "192.168.1.20");
    EXPECT_FALSE(trueShown());
    // The loop still answers although no server is running on it.
    EXPECT_EQ(connectedCount(), 0u);
}

TEST_F(MyHomePageTest, LooksLikeTheLightSchemeOfTheSeed) {
    makeApp(listing({{"eth0", {"192.168.1.20"}}}));
    showPage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return address() == "192.168.1.20"; }, waitMs));

    EXPECT_EQ(page().windowTitle(), "Marlinth");
    EXPECT_EQ(QApplication::applicationDisplayName(), "Marlinth");
    EXPECT_EQ(QLocale().name(), "en_US");
    EXPECT_EQ(label("topBar")->text(), "Brelvane");
    const QImage shot = page().grab().toImage();
    // QColor::name gives lower-case digits, such as "#a1b2c3"; toUpper brings them to the form of
    // the scheme's hex().
    const auto pixel = [&](int x, int y) { return shot.pixelColor(x, y).name().toUpper(); };
    const ColourScheme& scheme = appColourScheme();
    // Two points near the left edge, clear of the text: one in the bar at the top, one just above
    // the bottom edge. In a picture 600 high the second is at y = 597.
    EXPECT_EQ(pixel(2, 2), QString::fromStdString(scheme.inversePrimary.hex()));
    EXPECT_EQ(pixel(2, shot.height() - 3), QString::fromStdString(scheme.surface.hex()));
    EXPECT_EQ(label("address")->palette().color(QPalette::WindowText).name().toUpper(),
              QString::fromStdString(scheme.onSurface.hex()));
    // Only the bar and the column's lines: no other widget shows anything.
    int visibleLabels = 0;
    for (const QLabel* each : page().findChildren<QLabel*>())
        visibleLabels += each->isVisible() && !each->text().isEmpty();
    // The bar's title and the address. The "connected" label is hidden because no client has come.
    EXPECT_EQ(visibleLabels, 2);
}

}  // namespace
}  // namespace marlinth

int main(int argc, char** argv) {
    // Listing the tests also builds no window, but Qt needs a platform to start.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes Qt's own arguments out of argv before GoogleTest reads the rest, and has to outlive
    // the widgets that the tests make.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
