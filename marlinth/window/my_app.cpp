/*
 * Dresses the whole application and then builds its one page, which MyApp owns from construction
 * to destruction. The constructor works from the outside in: names and locale, then style, palette
 * and font, then the log sink, and last the page, so the page's widgets are created under settings
 * already in force. The sink is shared by the whole process, so the destructor takes it down
 * again, but only after the page is gone.
 */
#include "window/my_app.hpp"

#include <string_view>

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QLocale>
#include <QPalette>
#include <QStyleFactory>

#include "shared/colour_scheme.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {
namespace {

QColor qColour(Rgb colour) {
    return QColor(colour.red, colour.green, colour.blue);
}

// The same light palette whatever the system's theme: there is no dark scheme.
QPalette lightPalette(const ColourScheme& scheme) {
    QPalette palette;
    // Without a colour group, setColor writes the role for active, inactive and disabled widgets
    // alike.
    const auto set = [&palette](QPalette::ColorRole role, Rgb colour) {
        palette.setColor(role, qColour(colour));
    };
    set(QPalette::Window, scheme.surface);
    set(QPalette::WindowText, scheme.onSurface);
    set(QPalette::Base, scheme.surface);
    set(QPalette::AlternateBase, scheme.surfaceContainer);
    set(QPalette::Text, scheme.onSurface);
    set(QPalette::PlaceholderText, scheme.onSurfaceVariant);
    set(QPalette::Button, scheme.surfaceContainerHigh);
    set(QPalette::ButtonText, scheme.primary);
    set(QPalette::BrightText, scheme.error);
    set(QPalette::Highlight, scheme.primaryContainer);
    set(QPalette::HighlightedText, scheme.onPrimaryContainer);
    set(QPalette::Link, scheme.primary);
    set(QPalette::ToolTipBase, scheme.inverseSurface);
    set(QPalette::ToolTipText, scheme.inverseOnSurface);
    set(QPalette::Light, scheme.surfaceContainerLowest);
    set(QPalette::Midlight, scheme.surfaceContainerLow);
    set(QPalette::Mid, scheme.outlineVariant);
    set(QPalette::Dark, scheme.outline);
    set(QPalette::Shadow, scheme.shadow);
    // These follow the calls above because each of those also fills the Disabled group and would
    // overwrite them.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, qColour(scheme.outline));
    palette.setColor(QPalette::Disabled, QPalette::Text, qColour(scheme.outline));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, qColour(scheme.outline));
    return palette;
}

}  // namespace

MyApp::MyApp(HomePageServices services) {
    QApplication::setApplicationName("Marlinth");
    QApplication::setApplicationDisplayName("Marlinth");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Fusion draws with the palette on every platform; native styles may not.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(lightPalette(appColourScheme()));
    // Where the family is missing, Qt's default font stays, size included.
    if (QFontDatabase::families().contains("Roboto")) {
        QFont roboto("Roboto");
        roboto.setPixelSize(14);
        QApplication::setFont(roboto);
    }
    // Before the page exists, so before the relay's loop runs.
    vesk::setDevLogSink([](std::string_view message) {
        // The view need not end in a zero byte, so its length goes along, and QString takes its
        // own copy.
        qDebug().noquote() << QString::fromUtf8(message.data(), qsizetype(message.size()));
    });
    page_ = std::make_unique<MyHomePage>(std::move(services));
}

MyApp::~MyApp() {
    // The page joins the relay's thread as it goes, so the sink is cleared when that loop can no
    // longer log.
    page_.reset();
    vesk::setDevLogSink({});
}

void MyApp::show() {
    page_->show();
}

}  // namespace marlinth
