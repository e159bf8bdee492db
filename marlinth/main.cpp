#include <QApplication>

#include "my_app.hpp"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    marlinth::MyApp myApp;
    myApp.show();
    return app.exec();
}
