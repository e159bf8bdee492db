/*
 * Checks marlinth::base64Url against fixed pairs of bytes and text, then draws a run of device
 * keys and holds them to a length, to vesk's own form check and to being distinct.
 */
#include "core/random_key.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/device_keys.hpp"

namespace {

TEST(RandomKey, Base64UrlIsRfc4648sUrlAlphabetWithoutPadding) {
    // The "foo" prefixes end on one, two or three bytes, which give two, three or four characters
    // with no "=" added.
    const std::pair<std::vector<unsigned char>, std::string> cases[] = {
        {{}, ""},
        {{'f'}, "Zg"},
        {{'f', 'o'}, "Zm8"},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg"},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE"},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xfb, 0xff, 0xbf}, "-_-_"},  // "+/+/" in the standard alphabet
        {{0x00, 0x10, 0x83}, "ABCD"},
        {{0xff}, "_w"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(marlinth::base64Url(bytes), text);
    }
}

TEST(RandomKey, KeysAre43WellFormedCharactersAndNeverRepeat) {
    // A set drops duplicates, so its size falls below 100 if two keys match.
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        const std::string key = marlinth::randomDeviceKey();
        EXPECT_EQ(key.size(), 43u) << key;
        EXPECT_TRUE(vesk::DeviceKeys::isWellFormedKey(key)) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 100u);
}

}  // namespace
