#include "detail/client_table.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Item {
    std::string id_;
    const std::string& id() const { return id_; }
};

std::vector<std::string> order(const vesk::detail::ClientTable<Item>& table) {
    std::vector<std::string> ids;
    table.forEach([&](const std::shared_ptr<Item>& item) { ids.push_back(item->id()); });
    return ids;
}

TEST(ClientTable, KeepsRegistrationOrderThroughRemovalsAndSqueezes) {
    vesk::detail::ClientTable<Item> table;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        const auto id = "c" + std::to_string(i);
        table.insert(std::make_shared<Item>(Item{id}));
        expected.push_back(id);
    }
    // Remove all but every seventh: enough holes to squeeze several times.
    std::vector<std::string> kept;
    for (int i = 0; i < 200; ++i) {
        if (i % 7 == 0)
            kept.push_back(expected[i]);
        else
            table.erase(expected[i]);
    }
    EXPECT_EQ(order(table), kept);
    EXPECT_EQ(table.size(), kept.size());
    for (const auto& id : kept) EXPECT_EQ(table.find(id)->id(), id);
    EXPECT_EQ(table.find("c1"), nullptr);

    table.insert(std::make_shared<Item>(Item{"late"}));
    kept.push_back("late");
    EXPECT_EQ(order(table), kept);
}

TEST(ClientTable, ExistingIdKeepsItsPlaceAndTakesTheNewClient) {
    vesk::detail::ClientTable<Item> table;
    table.insert(std::make_shared<Item>(Item{"a"}));
    table.insert(std::make_shared<Item>(Item{"b"}));
    auto replacement = std::make_shared<Item>(Item{"a"});
    table.insert(replacement);
    EXPECT_EQ(order(table), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table.find("a"), replacement);
    table.erase("missing");
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
