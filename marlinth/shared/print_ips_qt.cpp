#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include "shared/print_ips.hpp"

namespace marlinth {

std::vector<NetworkInterface> listNetworkInterfaces() {
    // QNetworkInterface reports no failure: a listing that fails comes back empty.
    std::vector<NetworkInterface> interfaces;
    for (const QNetworkInterface& listed : QNetworkInterface::allInterfaces()) {
        NetworkInterface& entry = interfaces.emplace_back();
        entry.name = listed.name().toStdString();
        for (const QNetworkAddressEntry& address : listed.addressEntries())
            entry.addresses.push_back(address.ip().toString().toStdString());
    }
    return interfaces;
}

}  // namespace marlinth
