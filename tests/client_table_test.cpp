/*
 * Checks that the client table keeps registration order and finds clients by id while entries come
 * and go. Each test keeps a plain model beside the table, a vector for the order or a map for the
 * lookups, applies the same changes to both and compares them. The order helper also holds the
 * table's two ways of iterating against each other.
 */
#include "vesk/client_table.hpp"

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The least the table needs from a client: an id it can read.
struct Item {
    std::string id_;
    const std::string& id() const { return id_; }
};

// The order forEach gives, checked against range-for's, which skips the
// same holes.
std::vector<std::string> order(const vesk::ClientTable<Item>& table) {
    std::vector<std::string> ids;
    table.forEach([&](const std::shared_ptr<Item>& item) { ids.push_back(item->id()); });
    std::vector<std::string> iterated;
    for (const auto& item : table) iterated.push_back(item->id());
    EXPECT_EQ(iterated, ids);
    return ids;
}

TEST(ClientTable, KeepsRegistrationOrderThroughRemovalsAndSqueezes) {
    vesk::ClientTable<Item> table;
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        const std::string id = std::string("c").append(std::to_string(i));
        table.insert(std::make_shared<Item>(Item{id}));
        expected.push_back(id);
    }
    // Remove all but every seventh: enough holes to squeeze several times.
    std::vector<std::string> kept;
    // Multiples of seven from 0 to 196 stay, 29 of the 200, so c0 and c7 survive and c1 goes.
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

    // After the squeezes a new client must still land behind the survivors.
    table.insert(std::make_shared<Item>(Item{"late"}));
    kept.push_back("late");
    EXPECT_EQ(order(table), kept);
}

TEST(ClientTable, ExistingIdKeepsItsPlaceAndTakesTheNewClient) {
    vesk::ClientTable<Item> table;
    table.insert(std::make_shared<Item>(Item{"a"}));
    table.insert(std::make_shared<Item>(Item{"b"}));
    auto replacement = std::make_shared<Item>(Item{"a"});
    table.insert(replacement);
    EXPECT_EQ(order(table), (std::vector<std::string>{"a", "b"}));
    // Compares pointers, since both items are called "a" and the ids could not tell them apart.
    EXPECT_EQ(table.find("a"), replacement);
    // Erasing an unknown id changes nothing.
    table.erase("missing");
    EXPECT_EQ(table.size(), 2u);
}

// Many ids in a small index collide; removals in the middle of a run of
// collisions must leave every other id findable.
TEST(ClientTable, LookupsStayRightThroughManyInsertionsAndRemovals) {
    vesk::ClientTable<Item> table;
    std::map<std::string, std::shared_ptr<Item>> reference;
    std::vector<std::string> listed;  // in registration order
    // A fixed seed gives the same steps on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Each step toggles one id: present is erased, absent is inserted. With 300 ids and 5000 steps
    // an id is toggled about 17 times on average.
    for (int step = 0; step < 5000; ++step) {
        const std::string id = "id" + std::to_string(random() % 300);
        if (reference.contains(id)) {
            table.erase(id);
            reference.erase(id);
            std::erase(listed, id);
        } else {
            auto item = std::make_shared<Item>(Item{id});
            table.insert(item);
            reference[id] = item;
            listed.push_back(id);
        }
        ASSERT_EQ(table.size(), reference.size());
    }
    // Covers the absent ids too, which must give null.
    for (int i = 0; i < 300; ++i) {
        const std::string id = "id" + std::to_string(i);
        const auto found = reference.find(id);
        EXPECT_EQ(table.find(id), found == reference.end() ? nullptr : found->second) << id;
    }
    EXPECT_EQ(order(table), listed);
}

}  // namespace
