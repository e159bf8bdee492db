#pragma once

#include <filesystem>
#include <string_view>

namespace marlinth {

// Who may read a written file. On Windows neither changes anything: the
// folder's ACL governs what its files inherit.
enum class FileAccess {
    ownerOnly,      // 0600: the authority's private key
    ownerAndGroup,  // 0640: the server's private key, which the service reads by its group
    everyoneReads,  // 0644: certificates
};

// Replaces path with contents in one step: readers see the old file or the
// whole new one, never part of it. The file has access's mode from its
// creation on, whatever the umask. Throws std::system_error naming the path.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         FileAccess access);

}  // namespace marlinth
