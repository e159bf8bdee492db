#pragma once
// Who may open the channel's named pipe: the Windows counterpart of the Linux
// socket's group marlinth.

#include <memory>
#include <optional>
#include <string>

#include <windows.h>

namespace marlinth::win32 {

// The local group whose members' programs may use the channel. The installer
// makes it; `net localgroup Marlinth USER /add` adds a user (from their next
// logon). It is looked up when the channel opens.
inline constexpr wchar_t channelGroup[] = L"Marlinth";

// A member reads and writes, but gets no FILE_CREATE_PIPE_INSTANCE (the pipe's
// FILE_APPEND_DATA): with it, a member could add instances of its own and
// answer other users' interfaces in the service's place. So a client asks for
// clientPipeAccess, not GENERIC_WRITE.
inline constexpr DWORD memberPipeRights =
    (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~DWORD(FILE_CREATE_PIPE_INSTANCE);
inline constexpr DWORD clientPipeAccess = GENERIC_READ | FILE_WRITE_DATA;

// The pipe's access list in SDDL: nothing for remote (NETWORK) logons; all
// for LocalSystem, Administrators and creatorSid; memberPipeRights for
// groupSid if given; nothing for anyone else, Everyone and Users included.
std::wstring channelPipeSddl(const std::wstring& creatorSid,
                             const std::optional<std::wstring>& groupSid);

// This process's user as a string SID (the service's account, or whoever runs
// the host by hand); throws std::system_error.
std::wstring processUserSid();

// The string SID of this computer's own local group called name, or nothing
// if there is none (a user or a domain's group of that name is not taken).
std::optional<std::wstring> localGroupSid(const std::wstring& name);

// A security descriptor made from SDDL, freed with it.
class SecurityDescriptor {
public:
    // Throws std::system_error if sddl is not valid.
    explicit SecurityDescriptor(const std::wstring& sddl);
    // The one for the channel's pipe made by this process, for the group
    // Marlinth if it exists; throws std::system_error.
    static SecurityDescriptor forChannel();

    // Points at this descriptor, which must outlive their use.
    SECURITY_ATTRIBUTES attributes() const noexcept;

private:
    struct LocalFreer {
        void operator()(void* memory) const noexcept { LocalFree(memory); }
    };
    std::unique_ptr<void, LocalFreer> descriptor_;
};

}  // namespace marlinth::win32
