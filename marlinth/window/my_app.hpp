#pragma once

#include <memory>

#include "window/my_home_page.hpp"

namespace marlinth {

// The application shell: name, locale, the light Material palette, the font,
// and the one screen. Make it after the QApplication and before exec().
class MyApp {
public:
    explicit MyApp(HomePageServices services = {});
    ~MyApp();

    void show();
    MyHomePage& homePage() { return *page_; }

private:
    std::unique_ptr<MyHomePage> page_;
};

}  // namespace marlinth
