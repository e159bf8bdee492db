#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "headless/background_service.hpp"

namespace marlinth {

// The service instance of this platform's facility: a local channel (a
// Unix-domain socket, a named pipe on Windows) on which user-interface
// processes exchange JSON lines with the host.
//   request, from a user interface: {"name":"get_count","arguments":{...}}
//   message, to every user interface: {"name":"new_count","arguments":{"count":1}}
// A malformed line is logged and skipped; a line over 64 KiB, or a reader
// that falls 1 MiB behind, ends that user interface's connection.
class ServiceChannel : public ServiceInstance, public std::enable_shared_from_this<ServiceChannel> {
public:
    // Listens at path on executor. A socket file left by an earlier run is
    // replaced; throws if another process is listening there or listening fails.
    static std::shared_ptr<ServiceChannel> open(boost::asio::any_io_executor executor,
                                                std::string path);
    ~ServiceChannel() override;

    void on(std::string name, RequestHandler handler) override;
    void invoke(std::string_view name, boost::json::object arguments) override;

    const std::string& path() const noexcept { return path_; }

    // Takes no more user interfaces and ends each connection once what was
    // sent to it has been written; done runs when all have ended, within a
    // second at most.
    void closeWhenWritten(std::function<void()> done);

private:
    struct Impl;
    class Peer;
    explicit ServiceChannel(std::unique_ptr<Impl> impl, std::string path);
    void acceptNext();
    void deliver(std::string_view line);

    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::map<std::string, RequestHandler, std::less<>> handlers_;
};

}  // namespace marlinth
