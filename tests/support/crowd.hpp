#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marlinth::test {

// Many plain WebSocket clients on 127.0.0.1 with blocking sockets and a
// receive timeout, for tests that need thousands of connections in one
// process: each costs one descriptor and nothing else.
class Crowd {
public:
    // Opens and upgrades count connections; throws if one fails.
    Crowd(unsigned short port, int count);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    int size() const { return static_cast<int>(sockets_.size()); }
    // The next text message of member index, or nothing within 5 s.
    std::optional<std::string> receive(int index);
    // Sends a text message from member index.
    void send(int index, const std::string& text);
    // Sends text messages from member index in one write.
    void send(int index, const std::vector<std::string>& texts);
    // Ends member index's connection without a close frame.
    void drop(int index);

private:
    std::vector<int> sockets_;
};

}  // namespace marlinth::test
