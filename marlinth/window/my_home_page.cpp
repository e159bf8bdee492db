#include "window/my_home_page.hpp"

#include <cstdio>
#include <string>

#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <boost/asio/post.hpp>

#include "core/stop_bound.hpp"
#include "home/relay_thread.hpp"
#include "shared/colour_scheme.hpp"

namespace marlinth {

// The host's side of the screen: runs on the relay's loop and queues copies to
// the page on Qt's thread. The page outlives every call, since it joins the
// loop's thread before it goes.
class MyHomePage::QueuedScreen final : public HomeScreen {
public:
    explicit QueuedScreen(MyHomePage* page) : page_(page) {}

    void requestRedraw(HomeScreenContent content) override {
        QMetaObject::invokeMethod(
            page_, [page = page_, content = std::move(content)] { page->render(content); },
            Qt::QueuedConnection);
    }

    void reportStartFailure(StartFailure failure) override {
        QMetaObject::invokeMethod(
            page_,
            [page = page_, failure = std::move(failure)] { page->reportStartFailure(failure); },
            Qt::QueuedConnection);
    }

private:
    MyHomePage* page_;
};

MyHomePage::MyHomePage(HomePageServices services, QWidget* parent)
    : QMainWindow(parent),
      address_(new QLabel("null")),
      connected_(new QLabel("true")),
      relay_(std::make_unique<RelayThread>()),
      screen_(std::make_unique<QueuedScreen>(this)),
      state_(std::make_unique<MyHomePageState>(*screen_, std::move(services.listInterfaces),
                                               std::move(services.createServer))) {
    const ColourScheme& scheme = appColourScheme();
    const auto css = [](Rgb colour) { return QString::fromStdString(colour.hex()); };

    auto* topBar = new QLabel("Brelvane");
    topBar->setObjectName("topBar");
    topBar->setFixedHeight(64);
    topBar->setStyleSheet(QString("background: %1; color: %2; font-size: 22px; padding-left: 16px;")
                              .arg(css(scheme.inversePrimary), css(scheme.onSurface)));

    address_->setObjectName("address");
    address_->setAlignment(Qt::AlignHCenter);
    address_->setTextFormat(Qt::PlainText);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    connected_->setObjectName("connected");
    connected_->setAlignment(Qt::AlignHCenter);
    connected_->setTextInteractionFlags(Qt::NoTextInteraction);
    connected_->setVisible(false);
    for (QLabel* line : {address_, connected_}) line->setStyleSheet("font-size: 14px;");

    auto* body = new QVBoxLayout;
    body->addStretch();
    body->addWidget(address_);
    body->addWidget(connected_);
    body->addStretch();

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(topBar);
    column->addLayout(body, 1);

    auto* central = new QWidget;
    central->setLayout(column);
    setCentralWidget(central);
    setWindowTitle("Marlinth");
    resize(412, 300);
}

MyHomePage::~MyHomePage() {
    // Every device is told first; then the loop is joined: no queued call can
    // be on its way to a half-destroyed page, and the host goes while the
    // loop that owns its sockets still exists.
    relay_->stopAfter([state = state_.get()](auto done) { state->goAway(stopBound, done); },
                      stopBound);
    state_.reset();
    relay_.reset();
}

boost::asio::io_context& MyHomePage::relayContext() {
    return relay_->context();
}

void MyHomePage::render(const HomeScreenContent& content) {
    const QString address = QString::fromStdString(content.address);
    if (address_->text() != address)  // keeps the user's selection otherwise
        address_->setText(address);
    connected_->setVisible(content.anyClientConnected);
    update();
}

void MyHomePage::reportStartFailure(const StartFailure& failure) {
    std::fprintf(stderr, "marlinth: the relay is not running: %s\n", failure.detail.c_str());
    std::fflush(stderr);
    auto* box = new QMessageBox(QMessageBox::Critical, "Marlinth",
                                QString::fromStdString(failure.message), QMessageBox::Ok, this);
    box->setObjectName("startFailure");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

bool MyHomePage::event(QEvent* event) {
    // The top level paints first and its children follow within the same
    // frame; a zero timer queued here runs once the whole frame is done.
    if (event->type() == QEvent::Paint && !firstFrameSeen_) {
        firstFrameSeen_ = true;
        QTimer::singleShot(0, this, [this] {
            boost::asio::post(relay_->context(),
                              [state = state_.get(), executor = relay_->context().get_executor()] {
                                  state->start(executor);
                              });
        });
    }
    return QMainWindow::event(event);
}

}  // namespace marlinth
