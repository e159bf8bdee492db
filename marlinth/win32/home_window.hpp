#pragma once

#include <memory>

#include <windows.h>

#include "home/my_home_page_state.hpp"

namespace marlinth {

class RelayThread;

// The only screen, drawn with the Win32 API: a top bar over a centred column
// with the address (a read-only edit, so that it can be selected and copied)
// and, while any device is connected, "true". Owns the relay's thread and the
// host state, which lives there; this side only draws the copies it is sent.
class HomeWindow {
public:
    explicit HomeWindow(
        HINSTANCE instance,
        MyHomePageState::ServerFactory createServer = [] { return vesk::Vesk::createServer(); });
    // Stops the relay's loop and joins its thread before anything is torn down.
    ~HomeWindow();
    HomeWindow(const HomeWindow&) = delete;
    HomeWindow& operator=(const HomeWindow&) = delete;

    void show(int showCommand);

private:
    class PostedScreen;

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void createControls();
    void paint();
    void layout();
    void render(const HomeScreenContent& content);
    void reportStartFailure(const StartFailure& failure);

    HINSTANCE instance_;
    HWND window_ = nullptr;
    HWND address_ = nullptr;
    HWND connected_ = nullptr;
    HFONT titleFont_ = nullptr;
    HFONT bodyFont_ = nullptr;
    HBRUSH surface_ = nullptr;
    HBRUSH topBar_ = nullptr;
    bool firstFrameSeen_ = false;
    std::unique_ptr<RelayThread> relay_;
    std::unique_ptr<PostedScreen> screen_;
    std::unique_ptr<MyHomePageState> state_;
};

}  // namespace marlinth
