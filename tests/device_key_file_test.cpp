/*
 * Checks reading, adding and removing entries in a device key file through the marlinth functions.
 * The parser cases hand text straight to parseDeviceKeys, with no file involved, and compare the
 * entries or the SecretFileError message, which parseFault turns into a string for the table. The
 * file cases use KeyFileTest, whose directory_ holds what a test writes, and compare file contents
 * as raw bytes. The add-and-remove case is one sequence: its steps work on the file that earlier
 * steps left, so they can't be reordered. Permission and ownership checks are compiled for
 * non-Windows platforms only.
 */
#include "core/device_key_file.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
using marlinth::SecretFileError;
namespace fs = std::filesystem;

// Well-formed keys, distinct enough that finding one in a message means it leaked.
const std::string keyA = "KeyOfTheFrontTill-0123456789abcdefghijklm";
// Both keys are 41 characters long, inside the accepted 22 to 256, so a table row can spoil one by
// cutting it to 21 or appending '=' while the rest of the line stays valid.
const std::string keyB = "KeyOfTheBackTablet_9876543210ZYXWVUTSRQPO";

// What parsing text throws, or "" when it parses.
std::string parseFault(std::string_view text) {
    // Another exception type isn't caught here and fails the calling test. The empty result can't
    // pass for a fault, because no expected fault in the table is empty.
    try {
        marlinth::parseDeviceKeys(text, "shop/keys");
    } catch (const SecretFileError& e) {
        return e.what();
    }
    return "";
}

std::string slurp(const fs::path& path) {
    // Binary mode keeps "\r\n" as two characters on Windows too. A file that can't be opened gives
    // an empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// A fresh directory of the test's own, removed with everything in it.
class KeyFileTest : public ::testing::Test {
protected:
    KeyFileTest() {
        // The running test's name is part of the path, so tests of this fixture don't share a
        // directory. GoogleTest sets current_test_info() before it constructs the fixture.
        directory_ = fs::path(::testing::TempDir()) /
                     ("marlinth-keys-" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A killed run skips the destructor, and its leftovers would upset the count of directory
        // entries in the add-and-remove test.
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    ~KeyFileTest() override { fs::remove_all(directory_); }

    fs::path directory_;
};

TEST(DeviceKeyFile, ReadsEveryEntryPastCommentsBlankLinesAndCrlf) {
    const std::string text =
        "# The shop's devices\r\n"
        "\r\n"
        "till-1 " +
        keyA +
        "\r\n"
        "   # an indented comment " +
        keyB +
        "x\n"
        "\ttablet.2\t \t" +
        keyB +
        "  \n"
        " \t\n"
        "printer_3  " +
        keyA.substr(0, 22);  // the shortest key, no line end
    // Entries come back in file order, with spaces, tabs and the '\r' of a CRLF stripped. The
    // indented comment holds a key-like word, so taking it for an entry would change the count or
    // throw.
    const auto entries = marlinth::parseDeviceKeys(text, "keys");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "till-1");
    EXPECT_EQ(entries[0].key, keyA);
    EXPECT_EQ(entries[1].name, "tablet.2");
    EXPECT_EQ(entries[1].key, keyB);
    EXPECT_EQ(entries[2].name, "printer_3");
    EXPECT_EQ(entries[2].key, keyA.substr(0, 22));
    // Text without entries is an empty list, not an error.
    EXPECT_TRUE(marlinth::parseDeviceKeys("", "keys").empty());
    EXPECT_TRUE(marlinth::parseDeviceKeys("# none yet\n\n", "keys").empty());
}

TEST(DeviceKeyFile, EachFaultNamesItsLineAndNeverQuotesIt) {
    const struct {
        const char* name;
        std::string text;
        std::string fault;
    } cases[] = {
        {"a key alone", "till-1 " + keyB + "\n" + keyA + "\n",
         "shop/keys:2: a line wants a device name and its key; this one has one word"},
        {"three words", keyA + " till-1 " + keyB,
         "shop/keys:1: a line wants a device name and its key only"},
        {"name and key swapped", keyA + " till-1",
         "shop/keys:1: the key is not 22 to 256 characters of A-Z, a-z, 0-9, '-' and '_'"},
        {"key too short", "till-1 " + keyA.substr(0, 21), "shop/keys:1: the key is not 22 to 256"},
        {"key too long", "till-1 " + std::string(257, 'k'), "shop/keys:1: the key is not"},
        {"key with padding", "till-1 " + keyA + "=", "shop/keys:1: the key is not"},
        {"name with a slash", "till/1 " + keyA,
         "shop/keys:1: the device name is not 1 to 64 letters, digits, '.', '-' or '_'"},
        {"name too long", std::string(65, 'n') + " " + keyA, "shop/keys:1: the device name is not"},
        {"name twice", "till-1 " + keyA + "\n# moved\ntill-1 " + keyB,
         "shop/keys:3: the device name is listed on line 1 already"},
        {"key twice", "till-1 " + keyA + "\r\n\r\ntablet-2 " + keyA + "\r\n",
         "shop/keys:3: the key is also on line 1: each device needs a key of its own"},
        {"lines counted across CRLF", "\r\n# x\r\n\r\n" + keyB + "\r\n", "shop/keys:4: "},
    };
    for (const auto& [name, text, fault] : cases) {
        SCOPED_TRACE(name);
        const std::string message = parseFault(text);
        EXPECT_TRUE(message.starts_with(fault)) << message;
        // Searching for 21 characters instead of the whole key also catches a quoted "key too
        // short" row, whose key is just that long.
        EXPECT_EQ(message.find(keyA.substr(0, 21)), std::string::npos) << message;
        EXPECT_EQ(message.find(keyB.substr(0, 21)), std::string::npos) << message;
    }
}

TEST_F(KeyFileTest, AMissingFileIsAnErrorThatNamesIt) {
    const std::string path = (directory_ / "none").string();
    try {
        marlinth::readDeviceKeyFile(path);
        ADD_FAILURE() << "read";
    } catch (const SecretFileError& e) {
        // The message goes on after the colon; that part is left unchecked.
        EXPECT_NE(std::string(e.what()).find("cannot read " + path + ": "), std::string::npos)
            << e.what();
    }
}

#ifndef _WIN32
void spill(const fs::path& path, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the content is written before
    // the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    // st_mode also holds the file type; the mask drops it, so a regular file's 0100640 becomes
    // 0640.
    return status.st_mode & 07777;
}

TEST_F(KeyFileTest, AFileOpenToOthersIsRefusedWithTheMend) {
    const fs::path path = directory_ / "device-keys";
    spill(path, "till-1 " + keyA + "\n");
    // The last octal digit decides here: 0660 is taken although the group may write, while 0641 is
    // refused although others get no more than execute.
    const struct {
        mode_t mode;
        bool taken;
    } cases[] = {{0600, true},  {0640, true},  {0660, true},  {0400, true},
                 {0644, false}, {0642, false}, {0641, false}, {0604, false}};
    for (const auto& [mode, taken] : cases) {
        // The trace prints the mode in decimal, so a failure for 0644 shows 420.
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        try {
            EXPECT_EQ(marlinth::readDeviceKeyFile(path.string())->size(), 1u);
            EXPECT_TRUE(taken);
        } catch (const SecretFileError& e) {
            const std::string message = e.what();
            EXPECT_FALSE(taken) << message;
            EXPECT_NE(message.find("mend it with: chmod o-rwx " + path.string()), std::string::npos)
                << message;
            EXPECT_EQ(message.find(keyA), std::string::npos) << message;
        }
    }
}

#endif

TEST_F(KeyFileTest, AddedKeysAreNewAndRemovedOnesLeaveEverythingElse) {
    const std::string path = (directory_ / "device-keys").string();
#ifndef _WIN32
    // Created for its owner and group, even where the umask would keep the group out.
    const mode_t umaskBefore = umask(0077);
#endif
    // Under this umask, creating the file with mode 0640 alone would leave 0640 & ~0077 = 0600, so
    // the mode expected below has to be set apart from creation.
    const std::string first = marlinth::addDeviceKey(path, "till-1");
#ifndef _WIN32
    // The umask belongs to the whole process, so it is put back before other files are created.
    umask(umaskBefore);
    EXPECT_EQ(modeOf(path), 0640u);
#endif
    EXPECT_EQ(first.size(), 43u);
    EXPECT_TRUE(vesk::DeviceKeys::isWellFormedKey(first));
    EXPECT_EQ(slurp(path), "till-1 " + first + "\n");

    // A line written by hand, without a line end; the next entry goes on a line of its own.
    std::ofstream(path, std::ios::binary | std::ios::app) << "# the back room\r\ntablet-2\t" + keyB;
    const std::string third = marlinth::addDeviceKey(path, "printer.3");
    EXPECT_NE(third, first);
    const auto keys = marlinth::readDeviceKeyFile(path);
    EXPECT_EQ(keys->size(), 3u);
    EXPECT_TRUE(keys->holds({"till-1", first}));
    EXPECT_TRUE(keys->holds({"tablet-2", keyB}));
    EXPECT_TRUE(keys->holds({"printer.3", third}));

    // Returns the message of a refused change and checks that the file kept its bytes. "done"
    // means that nothing was thrown, which matches no expected message.
    const auto refusal = [&](auto change, std::string_view device) -> std::string {
        const std::string before = slurp(path);
        try {
            change(path, device);
        } catch (const SecretFileError& e) {
            EXPECT_EQ(slurp(path), before);
            return e.what();
        }
        return "done";
    };
    EXPECT_EQ(refusal(marlinth::addDeviceKey, "tablet-2"),
              "tablet-2 is listed in " + path + " already");
    EXPECT_EQ(refusal(marlinth::addDeviceKey, "till 4"),
              "a device name is 1 to 64 letters, digits, '.', '-' or '_'");
    EXPECT_EQ(refusal(marlinth::removeDeviceKey, "till-4"), "till-4 is not listed in " + path);

#ifndef _WIN32
    // The service reads through the file's group: removing keeps owner, group and mode.
    if (geteuid() == 0) {
        // Changing the owner to another user takes root; without it the test compares the ids the
        // file already has.
        ASSERT_EQ(chown(path.c_str(), 4321, 8765), 0);
    }
    // 0660 differs from the 0640 of a newly added file, so a replacement that merely used the
    // creation mode would be noticed.
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
#endif
    marlinth::removeDeviceKey(path, "till-1");
    // Only the till-1 line is gone. The CRLF, the tab and the "\n" that addDeviceKey put after the
    // unfinished line all stay.
    EXPECT_EQ(slurp(path), "# the back room\r\ntablet-2\t" + keyB + "\nprinter.3 " + third + "\n");
#ifndef _WIN32
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
#endif
    // The key file is the only entry left, so replacing it left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);

    EXPECT_EQ(refusal(marlinth::removeDeviceKey, "till-1"), "till-1 is not listed in " + path);
    marlinth::removeDeviceKey(path, "printer.3");
    marlinth::removeDeviceKey(path, "tablet-2");
    // Removing the last entry keeps the file and its comment, and such a file reads as an empty
    // list.
    EXPECT_EQ(slurp(path), "# the back room\r\n");
    EXPECT_EQ(marlinth::readDeviceKeyFile(path)->size(), 0u);
}

}  // namespace
