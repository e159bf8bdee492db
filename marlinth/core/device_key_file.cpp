/*
 * Reads and edits a text list of device names and keys, one pair a line. Reading and adding share
 * one strict parse, so a key is added only to a list that already parses, while removal works on
 * raw lines and leaves the others byte for byte. Line splitting and word splitting are common to
 * all of them, which keeps line numbers and the treatment of comments the same everywhere. Words
 * are views into the caller's text; they become owned strings only in the finished entries. Error
 * texts name the path, a line or a device, and leave keys out.
 */
#include "core/device_key_file.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/random_key.hpp"

namespace marlinth {
namespace {

// Separators between words. CR is not among them, so forEachLine has to drop it before the words
// are split.
constexpr std::string_view blanks = " \t";

// Calls visit(line, content, number) for each line of text: the line with its
// end, then without it (and without the CR of a CRLF), counting from 1.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
    for (std::size_t number = 1; !text.empty(); ++number) {
        // The last line may lack its newline; find then gives npos and substr takes the rest. For
        // "a\r\nb" the visits are ("a\r\n", "a", 1) and ("b", "b", 2).
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
        text.remove_prefix(line.size());
        std::string_view content = line.substr(0, line.find('\n'));
        if (content.ends_with('\r'))
            content.remove_suffix(1);
        visit(line, content, number);
    }
}

// The blank-separated words of a line; none for a blank line or a comment.
std::vector<std::string_view> wordsOf(std::string_view content) {
    std::vector<std::string_view> words;
    for (auto start = content.find_first_not_of(blanks); start != std::string_view::npos;) {
        // For the last word end is npos: substr clamps the huge count to the rest of the line, and
        // the next search from npos finds nothing, which ends the loop.
        const auto end = content.find_first_of(blanks, start);
        words.push_back(content.substr(start, end - start));
        start = content.find_first_not_of(blanks, end);
    }
    // Only a '#' that opens the line makes it a comment. "till-1 KEY # note" counts as four words
    // and is refused by faultOf.
    if (!words.empty() && words.front().starts_with('#'))
        words.clear();
    return words;
}

std::string namingRule() {
    return "1 to " + std::to_string(vesk::DeviceKeys::maxNameLength) +
           " letters, digits, '.', '-' or '_'";
}

// What is wrong with a line of a name and a key, or nothing. The words are
// never quoted: either may be a key (two swapped, a key pasted twice).
std::optional<std::string> faultOf(const std::vector<std::string_view>& words) {
    // The counts are settled first, because the checks below index words[0] and words[1]. The
    // caller must not pass an empty list.
    if (words.size() == 1)
        return "a line wants a device name and its key; this one has one word";
    if (words.size() > 2)
        return "a line wants a device name and its key only; this one has " +
               std::to_string(words.size()) + " words";
    if (!vesk::DeviceKeys::isWellFormedName(words[0]))
        return "the device name is not " + namingRule();
    if (!vesk::DeviceKeys::isWellFormedKey(words[1]))
        return "the key is not " + std::to_string(vesk::DeviceKeys::minKeyLength) + " to " +
               std::to_string(vesk::DeviceKeys::maxKeyLength) +
               " characters of A-Z, a-z, 0-9, '-' and '_'";
    return std::nullopt;
}

}  // namespace

std::vector<vesk::DeviceKey> parseDeviceKeys(std::string_view text, const std::string& path) {
    std::vector<vesk::DeviceKey> entries;
    // Each maps a word to the line that first held it. The keys are views into text, which
    // outlives this call.
    std::map<std::string_view, std::size_t> lineOfName, lineOfKey;
    forEachLine(text, [&](std::string_view, std::string_view content, std::size_t number) {
        const auto words = wordsOf(content);
        if (words.empty())
            return;
        const auto fail = [&](const std::string& what) {
            throw SecretFileError(path + ":" + std::to_string(number) + ": " + what);
        };
        if (const auto fault = faultOf(words))
            fail(*fault);
        if (const auto [at, added] = lineOfName.emplace(words[0], number); !added)
            fail("the device name is listed on line " + std::to_string(at->second) + " already");
        if (const auto [at, added] = lineOfKey.emplace(words[1], number); !added)
            fail("the key is also on line " + std::to_string(at->second) +
                 ": each device needs a key of its own");
        entries.push_back({std::string(words[0]), std::string(words[1])});
    });
    return entries;
}

std::shared_ptr<const vesk::DeviceKeys> readDeviceKeyFile(const std::string& path) {
    auto entries = parseDeviceKeys(readSecretFile(path), path);
    try {
        // The constructor may refuse the entries by its own rules; its exception is turned into
        // the one type that callers of this file expect.
        return std::make_shared<const vesk::DeviceKeys>(std::move(entries));
    } catch (const std::invalid_argument& e) {  // names entries, never a key
        throw SecretFileError(path + ": " + e.what());
    }
}

std::string addDeviceKey(const std::string& path, std::string_view name) {
    if (!vesk::DeviceKeys::isWellFormedName(name))
        throw SecretFileError("a device name is " + namingRule());
    // A missing file counts as an empty list. The text is then parsed whole before anything is
    // written, so a malformed file is refused unchanged.
    const std::string text = readSecretFileIfPresent(path).value_or("");
    const auto listed = parseDeviceKeys(text, path);
    const auto has = [&](auto member, std::string_view value) {
        return std::any_of(listed.begin(), listed.end(),
                           [&](const vesk::DeviceKey& entry) { return entry.*member == value; });
    };
    if (has(&vesk::DeviceKey::name, name))
        throw SecretFileError(std::string(name) + " is listed in " + path + " already");
    std::string key = randomDeviceKey();
    while (has(&vesk::DeviceKey::key, key))  // never seen: 256 random bits
        key = randomDeviceKey();
    // Ends an unterminated last line first. Without this, "till-1 K1" and a new "till-2 K2" would
    // merge into one line of three words, which the next parse refuses.
    std::string line = text.empty() || text.ends_with('\n') ? "" : "\n";
    line.append(name).append(" ").append(key).append("\n");
    appendToSecretFile(path, line);
    return key;
}

void removeDeviceKey(const std::string& path, std::string_view name) {
    const std::string text = readSecretFile(path);
    std::string kept;
    bool listed = false;
    // The file is not parsed here, so a list that parseDeviceKeys would refuse, for instance for a
    // name listed twice, can still be repaired: every line whose first word is name goes, and
    // comments stay.
    forEachLine(text, [&](std::string_view line, std::string_view content, std::size_t) {
        const auto words = wordsOf(content);
        if (!words.empty() && words[0] == name)
            listed = true;
        else
            kept.append(line);
    });
    // Checked before the write, so an unknown name leaves the file untouched.
    if (!listed)
        throw SecretFileError(std::string(name) + " is not listed in " + path);
    replaceSecretFile(path, kept);
}

}  // namespace marlinth
