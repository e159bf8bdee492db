/*
 * Draws the single window and carries data between two threads: the relay's loop, where the host
 * state runs, and the thread that made the window. The first paint posts a message whose handler
 * starts the host on the relay's loop. From then on the host's reports come back as heap copies in
 * posted messages, and only the window's thread touches the controls. Each redraw sets the text
 * and visibility, then places the controls again. Teardown runs the other way, with the host and
 * its loop ending before the window and its drawing objects.
 */
#include "win32/home_window.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>

#include "core/stop_bound.hpp"
#include "home/relay_thread.hpp"
#include "shared/colour_scheme.hpp"
#include "shared/print_ips.hpp"
#include "shared/utf16.hpp"

namespace marlinth {
namespace {

// Messages to the window's own thread; a payload travels as an owned pointer.
constexpr UINT firstFrameDrawn = WM_APP;
constexpr UINT redrawRequested = WM_APP + 1;
constexpr UINT startFailed = WM_APP + 2;

constexpr wchar_t windowClass[] = L"MarlinthHomeWindow";
constexpr int topBarHeight = 64;
constexpr int lineHeight = 24;

// A COLORREF holds red in its lowest byte, so #673AB7 becomes 0x00B73A67.
COLORREF colorRef(Rgb colour) {
    return RGB(colour.red, colour.green, colour.blue);
}

HFONT robotoOfPixelHeight(int pixels) {
    // A negative height asks for that size of the characters themselves; a positive one would
    // include the internal leading and give smaller letters.
    return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Roboto");
}

// Ownership passes to the message once it is queued, and handle() takes it back in a unique_ptr.
// Payload must therefore be the type that handle() casts to for the same message.
template <class Payload>
void postOwned(HWND window, UINT message, Payload payload) {
    auto* owned = new Payload(std::move(payload));
    if (!PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(owned)))
        delete owned;  // the window is gone; nobody will draw it
}

}  // namespace

// The host's side of the screen: runs on the relay's loop and posts copies to
// the window's thread. The window outlives every call, since it joins the
// loop's thread before it goes. The handle is set once, while the window is
// created and before the loop has anything to post; a destroyed window just
// refuses the message.
class HomeWindow::PostedScreen final : public HomeScreen {
public:
    explicit PostedScreen(const HWND& window) : window_(window) {}

    void requestRedraw(HomeScreenContent content) override {
        postOwned(window_, redrawRequested, std::move(content));
    }
    void reportStartFailure(StartFailure failure) override {
        postOwned(window_, startFailed, std::move(failure));
    }

private:
    // A reference, because the constructor builds this object while window_ is still null; a
    // copied handle would stay null.
    const HWND& window_;
};

// The members are built in the header's order: state_ is given *screen_, so screen_ has to come
// before it and outlive it.
HomeWindow::HomeWindow(HINSTANCE instance, MyHomePageState::ServerFactory createServer)
    : instance_(instance),
      relay_(std::make_unique<RelayThread>()),
      screen_(std::make_unique<PostedScreen>(window_)),
      state_(std::make_unique<MyHomePageState>(*screen_, listNetworkInterfaces,
                                               std::move(createServer))) {
    const ColourScheme& scheme = appColourScheme();
    // Brushes and fonts must exist before CreateWindowExW, which sends WM_CREATE before it
    // returns, and createControls() already uses bodyFont_.
    surface_ = CreateSolidBrush(colorRef(scheme.surface));
    topBar_ = CreateSolidBrush(colorRef(scheme.inversePrimary));
    titleFont_ = robotoOfPixelHeight(22);
    bodyFont_ = robotoOfPixelHeight(14);

    WNDCLASSEXW windowClassInfo{};
    windowClassInfo.cbSize = sizeof windowClassInfo;
    windowClassInfo.lpfnWndProc = windowProc;
    windowClassInfo.hInstance = instance_;
    windowClassInfo.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClassInfo.hbrBackground = surface_;
    windowClassInfo.lpszClassName = windowClass;
    RegisterClassExW(&windowClassInfo);

    // 412 by 300 is the client area. AdjustWindowRect moves the edges outwards, so left and top
    // can turn negative: with 8-pixel side borders they run from -8 to 420, a width of 428.
    RECT frame{0, 0, 412, 300};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    CreateWindowExW(0, windowClass, L"Marlinth", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                    frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance_,
                    this);
    if (!window_)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateWindowExW");
}

HomeWindow::~HomeWindow() {
    // Every device is told first; then the loop is joined: the host goes
    // while the loop that owns its sockets still exists, and nothing posts to
    // a window that is being torn down.
    relay_->stopAfter([state = state_.get()](auto done) { state->goAway(stopBound, done); },
                      stopBound);
    state_.reset();
    relay_.reset();
    // Closing the window destroys it but leaves the old handle in window_, so it may already be
    // gone here.
    if (IsWindow(window_))
        DestroyWindow(window_);
    for (HGDIOBJ object :
         {HGDIOBJ(titleFont_), HGDIOBJ(bodyFont_), HGDIOBJ(surface_), HGDIOBJ(topBar_)})
        DeleteObject(object);
}

void HomeWindow::show(int showCommand) {
    ShowWindow(window_, showCommand);
    // Paints at once instead of waiting for the message loop; the message that starts the host is
    // then handled when that loop runs.
    UpdateWindow(window_);
}

LRESULT CALLBACK HomeWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The creation parameter is the `this` given to CreateWindowExW. Storing it here lets later
    // messages find their object; those that arrive earlier, such as WM_GETMINMAXINFO, get the
    // default handling below.
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<HomeWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<HomeWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT HomeWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            createControls();
            return 0;
        case WM_SIZE:
            layout();
            return 0;
        case WM_PAINT:
            paint();
            // Later paints must not start the host again. Posting lets this paint return first.
            if (!firstFrameSeen_) {
                firstFrameSeen_ = true;
                PostMessageW(window_, firstFrameDrawn, 0, 0);
            }
            return 0;
        case WM_CTLCOLORSTATIC: {  // a read-only edit asks here too
            const ColourScheme& scheme = appColourScheme();
            const auto dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, colorRef(scheme.onSurface));
            SetBkColor(dc, colorRef(scheme.surface));
            // The brush fills the control around its text, so it has to match the background
            // colour set above. It stays owned by this object.
            return reinterpret_cast<LRESULT>(surface_);
        }
        case firstFrameDrawn:
            // start() must run on the relay's thread, where the state lives. The raw pointer holds
            // because the destructor stops that loop before it resets state_.
            boost::asio::post(relay_->context(),
                              [state = state_.get(), executor = relay_->context().get_executor()] {
                                  state->start(executor);
                              });
            return 0;
        case redrawRequested: {
            const std::unique_ptr<HomeScreenContent> content(
                reinterpret_cast<HomeScreenContent*>(lParam));
            render(*content);
            return 0;
        }
        case startFailed: {
            const std::unique_ptr<StartFailure> failure(reinterpret_cast<StartFailure*>(lParam));
            reportStartFailure(*failure);
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    // The default handling of WM_CLOSE destroys the window, which leads to WM_DESTROY above and so
    // ends the message loop.
    return DefWindowProcW(window_, message, wParam, lParam);
}

void HomeWindow::createControls() {
    // Both controls start with no size and are placed by layout(). This one reads "null" until the
    // first render(); the other is created hidden.
    address_ = CreateWindowExW(0, L"EDIT", L"null",
                               WS_CHILD | WS_VISIBLE | ES_CENTER | ES_READONLY | ES_AUTOHSCROLL, 0,
                               0, 0, 0, window_, nullptr, instance_, nullptr);
    connected_ = CreateWindowExW(0, L"STATIC", L"true", WS_CHILD | SS_CENTER, 0, 0, 0, 0, window_,
                                 nullptr, instance_, nullptr);
    for (HWND line : {address_, connected_})
        SendMessageW(line, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont_), FALSE);
}

void HomeWindow::paint() {
    PAINTSTRUCT ps;
    const HDC dc = BeginPaint(window_, &ps);
    RECT bar;
    GetClientRect(window_, &bar);
    bar.bottom = topBarHeight;
    FillRect(dc, &bar, topBar_);
    // Moved only after the fill, so that the bar reaches the left edge while the title is indented
    // by 16 pixels.
    bar.left += 16;
    const HGDIOBJ previous = SelectObject(dc, titleFont_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colorRef(appColourScheme().onSurface));
    DrawTextW(dc, L"Brelvane", -1, &bar, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    // A font must not be deleted while a device context has it selected, so the earlier one is put
    // back.
    SelectObject(dc, previous);
    EndPaint(window_, &ps);
}

void HomeWindow::layout() {
    // The column is centred in the body: one line, or two while "true" shows.
    RECT client;
    GetClientRect(window_, &client);
    const bool twoLines = IsWindowVisible(connected_);
    const int bodyTop = topBarHeight;
    const int columnHeight = lineHeight * (twoLines ? 2 : 1);
    // With a client height of 300, one line starts at 64 + (236 - 24) / 2 = 170. Two lines start
    // at 64 + (236 - 48) / 2 = 158, and the second is at 182.
    const int top = bodyTop + (client.bottom - bodyTop - columnHeight) / 2;
    MoveWindow(address_, 0, top, client.right, lineHeight, TRUE);
    MoveWindow(connected_, 0, top + lineHeight, client.right, lineHeight, TRUE);
}

void HomeWindow::render(const HomeScreenContent& content) {
    const std::wstring address = utf16(content.address);
    // The extra character is room for the terminating null, which the returned length leaves out:
    // "null" needs 5 and is cut back to 4.
    std::wstring shown(static_cast<std::size_t>(GetWindowTextLengthW(address_)) + 1, L'\0');
    shown.resize(static_cast<std::size_t>(
        GetWindowTextW(address_, shown.data(), static_cast<int>(shown.size()))));
    if (address != shown)  // keeps the user's selection otherwise
        SetWindowTextW(address_, address.c_str());
    // Comes before layout(), which reads this visibility to choose one line or two. SW_SHOWNA
    // shows the control without activating it.
    ShowWindow(connected_, content.anyClientConnected ? SW_SHOWNA : SW_HIDE);
    layout();
    InvalidateRect(window_, nullptr, TRUE);
}

void HomeWindow::reportStartFailure(const StartFailure& failure) {
    const std::string line = "marlinth: the relay is not running: " + failure.detail + "\n";
    std::fputs(line.c_str(), stderr);  // seen only when standard error is redirected
    std::fflush(stderr);
    OutputDebugStringW(utf16(line).c_str());
    // The box runs its own message loop until it is dismissed, so handle() can be entered again,
    // for a redraw say, before this call returns.
    MessageBoxW(window_, utf16(failure.message).c_str(), L"Marlinth", MB_OK | MB_ICONERROR);
}

}  // namespace marlinth
