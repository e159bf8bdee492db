/*
 * Shows the app and returns the exit status of Qt's event loop.
 */
#include <QApplication>

#include "allocator_tuning.hpp"
#include "my_app.hpp"

int main(int argc, char* argv[]) {
    marlinth::keepLargeBuffersForReuse();
    QApplication app(argc, argv);
    marlinth::MyApp myApp;
    myApp.show();
    return app.exec();
}
