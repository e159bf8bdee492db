/*
 * Turns accounts into an access list for a named pipe: the process's user and the local group
 * become SIDs, the SIDs go into one SDDL string, and the string becomes a descriptor that Windows
 * allocates and the object owns. SecurityDescriptor::forChannel runs that chain. A Windows call
 * that fails on the way throws with its error code, except in the group lookup, where it means
 * that there is no group.
 */
#include "headless/pipe_security.hpp"

#include <cwchar>
#include <iterator>
#include <system_error>
#include <vector>

#include <sddl.h>

namespace marlinth::win32 {
namespace {

// Reads the thread's last error, so it has to come straight after the call that failed.
std::system_error lastError(const char* what) {
    return {static_cast<int>(GetLastError()), std::system_category(), what};
}

std::wstring sidString(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        throw lastError("the channel's access list: a SID as text");
    std::wstring result(text);
    LocalFree(text);
    return result;
}

}  // namespace

std::wstring channelPipeSddl(const std::wstring& creatorSid,
                             const std::optional<std::wstring>& groupSid) {
    // P: nothing is inherited. The deny comes first, so it wins over every
    // grant; PIPE_REJECT_REMOTE_CLIENTS refuses remote clients as well.
    std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + creatorSid + L")";
    if (groupSid) {
        // Room for "0x", eight hex digits and the terminator, 11 characters. memberPipeRights
        // gives 0x12019b: 0x12019f for reading and writing, less the 0x4 of
        // FILE_CREATE_PIPE_INSTANCE.
        wchar_t rights[16];
        std::swprintf(rights, std::size(rights), L"0x%lx",
                      static_cast<unsigned long>(memberPipeRights));
        sddl += L"(A;;" + std::wstring(rights) + L";;;" + *groupSid + L")";
    }
    return sddl;
}

std::wstring processUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        throw lastError("the channel's access list: this process's token");
    DWORD size = 0;
    // Called without a buffer, this only reports the size needed; if size stays 0, read below is
    // false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool read = size && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    // Kept before CloseHandle, which may set an error of its own.
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!read)
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "the channel's access list: this process's user");
    // The SID lies inside user's bytes, so it is turned into text while they exist.
    return sidString(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

std::optional<std::wstring> localGroupSid(const std::wstring& name) {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD computerLength = std::size(computer);
    if (!GetComputerNameW(computer, &computerLength))
        return std::nullopt;
    // Qualified, so that the search stays on this computer; the domain the
    // answer names is checked as well.
    const std::wstring account = std::wstring(computer, computerLength) + L"\\" + name;
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainLength = std::size(domain);
    SID_NAME_USE use{};
    // A group is an alias to Windows. A lookup that fails for whatever reason also gives nothing,
    // and the pipe then gets no group entry.
    if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainLength, &use) ||
        use != SidTypeAlias || _wcsicmp(domain, computer) != 0)
        return std::nullopt;
    return sidString(sid);
}

SecurityDescriptor::SecurityDescriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        throw lastError("the channel's access list");
    descriptor_.reset(descriptor);
}

SecurityDescriptor SecurityDescriptor::forChannel() {
    return SecurityDescriptor(channelPipeSddl(processUserSid(), localGroupSid(channelGroup)));
}

SECURITY_ATTRIBUTES SecurityDescriptor::attributes() const noexcept {
    // FALSE: child processes do not inherit the pipe's handle.
    return {sizeof(SECURITY_ATTRIBUTES), descriptor_.get(), FALSE};
}

}  // namespace marlinth::win32
