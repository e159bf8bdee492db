// Who may open the channel's pipe, asked of Windows' own access check with
// this process's token, some of its SIDs made deny-only.
#include "headless/pipe_security.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <aclapi.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include "headless/channel_transport.hpp"

namespace {
using namespace marlinth::win32;

// Used as the creator, it makes the creator's entry match nobody, so access must come from another
// entry.
constexpr wchar_t stranger[] = L"S-1-5-21-1-2-3-1001";  // nobody on this machine
// Stands in for the group Marlinth: every logged-on token has it.
constexpr wchar_t memberGroup[] = L"S-1-5-11";
constexpr wchar_t administrators[] = L"S-1-5-32-544";

// AccessCheck wants specific rights, not generic ones. A pipe has the rights of a file, so
// GENERIC_ALL becomes FILE_ALL_ACCESS.
const GENERIC_MAPPING pipeMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                  FILE_ALL_ACCESS};

// Owns a block that Windows made with LocalAlloc; LocalFree accepts null. It must not be copied
// once filled, since both copies would free the same block.
struct LocalMemory {
    void* memory = nullptr;
    ~LocalMemory() { LocalFree(memory); }
};

// This process's token for AccessCheck, the SIDs of denyOnly used for deny
// entries only, as a filtered administrator's Administrators is.
class Token {
public:
    explicit Token(const std::vector<std::wstring>& denyOnly) {
        HANDLE own = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own);
        // Sized once and not grown: disabled holds the pointers stored here, and they must stay
        // valid until the restricted token is made.
        std::vector<LocalMemory> sids(denyOnly.size());
        std::vector<SID_AND_ATTRIBUTES> disabled;
        for (std::size_t i = 0; i < denyOnly.size(); ++i) {
            ConvertStringSidToSidW(denyOnly[i].c_str(), &sids[i].memory);
            disabled.push_back({sids[i].memory, 0});
        }
        HANDLE restricted = nullptr;
        // The listed SIDs stay in the new token but no longer match entries that allow. With an
        // empty denyOnly none is changed.
        CreateRestrictedToken(own, 0, DWORD(disabled.size()), disabled.data(), 0, nullptr, 0,
                              nullptr, &restricted);
        // AccessCheck takes an impersonation token, while a process has a primary one; the copy
        // turns it into the right kind. If this or an earlier step fails, handle_ stays null and
        // valid() tells.
        DuplicateToken(restricted, SecurityImpersonation, &handle_);
        CloseHandle(restricted);
        CloseHandle(own);
    }
    // The token owns its handle, so a copy of it would close the same handle twice.
    ~Token() { CloseHandle(handle_); }

    // Whether descriptor grants all of desired.
    bool granted(PSECURITY_DESCRIPTOR descriptor, DWORD desired) const {
        MapGenericMask(&desired, const_cast<GENERIC_MAPPING*>(&pipeMapping));
        PRIVILEGE_SET privileges{};
        DWORD privilegesSize = sizeof privileges;
        DWORD grantedAccess = 0;
        BOOL status = FALSE;
        // Two answers: checked says whether the call itself worked, status whether the access is
        // granted. A failed call fails the test, because the plain false it returns would
        // otherwise look like the refusal that some cases expect.
        const BOOL checked =
            AccessCheck(descriptor, handle_, desired, const_cast<GENERIC_MAPPING*>(&pipeMapping),
                        &privileges, &privilegesSize, &grantedAccess, &status);
        EXPECT_TRUE(checked) << GetLastError();
        return checked && status;
    }

    bool valid() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// With a null token the caller's own is asked. A deny-only SID does not count as membership, so a
// filtered administrator gets false for Administrators.
bool isMember(const wchar_t* sidText) {
    LocalMemory sid;
    BOOL member = FALSE;
    return ConvertStringSidToSidW(sidText, &sid.memory) &&
           CheckTokenMembership(nullptr, sid.memory, &member) && member;
}

// The access check wants an owner and a group; the pipe gets them from its creator.
SecurityDescriptor checkable(const std::wstring& creator,
                             const std::optional<std::wstring>& group) {
    // The owner must not be the user under test: Windows gives an owner the right to change the
    // access list without any entry, and the case with WRITE_DAC would then be granted.
    return SecurityDescriptor(L"O:SYG:SY" + channelPipeSddl(creator, group));
}

TEST(PipeSecurityTest, EachPrincipalGetsItsRightsAndNobodyElseAny) {
    const std::wstring self = processUserSid();
    const std::optional<std::wstring> group = memberGroup;
    const std::optional<std::wstring> noGroup;
    // Where stranger is the creator, this process can get in through the group's entry alone.
    // GENERIC_WRITE is refused to a member because FILE_GENERIC_WRITE contains FILE_APPEND_DATA,
    // the same bit, 4, as FILE_CREATE_PIPE_INSTANCE; a client has to ask for clientPipeAccess
    // instead.
    const std::tuple<const char*, std::wstring, std::optional<std::wstring>, DWORD, bool> cases[] =
        {
            {"the creator has all", self, noGroup, GENERIC_ALL, true},
            {"a member reads and writes", stranger, group, clientPipeAccess, true},
            {"a member adds no instance", stranger, group, FILE_CREATE_PIPE_INSTANCE, false},
            {"a member changes no access", stranger, group, WRITE_DAC, false},
            {"a member asking GENERIC_WRITE is refused", stranger, group,
             GENERIC_READ | GENERIC_WRITE, false},
            {"without the group nobody else reads", stranger, noGroup, GENERIC_READ, false},
            {"a member of no such group reads nothing", stranger, std::wstring(stranger),
             GENERIC_READ, false},
        };
    // Administrators is made deny-only, since in an elevated run its entry would grant all and the
    // refusals could not be seen.
    const Token filtered({administrators});
    ASSERT_TRUE(filtered.valid());
    for (const auto& [name, creator, groupSid, desired, expected] : cases) {
        SCOPED_TRACE(name);
        const auto descriptor = checkable(creator, groupSid);
        SECURITY_ATTRIBUTES attributes = descriptor.attributes();
        EXPECT_EQ(filtered.granted(attributes.lpSecurityDescriptor, desired), expected);
    }
}

TEST(PipeSecurityTest, AdministratorsHaveAll) {
    if (!isMember(administrators))
        GTEST_SKIP() << "not run as an administrator";
    // Nothing is made deny-only here. The creator is a stranger and there is no group, which
    // leaves the Administrators entry to grant the access.
    const Token elevated({});
    const auto descriptor = checkable(stranger, std::nullopt);
    EXPECT_TRUE(elevated.granted(descriptor.attributes().lpSecurityDescriptor, GENERIC_ALL));
}

// Type, SID and rights of each entry, in order; generic rights as the pipe
// maps them, since Windows stores them mapped.
std::vector<std::tuple<int, std::wstring, DWORD>> entries(PACL acl) {
    std::vector<std::tuple<int, std::wstring, DWORD>> result;
    // A null list gives an empty result, just like a list without entries, though the first lets
    // everybody in and the second nobody. The tests therefore assert that the list they examine is
    // not null before they compare.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* ace = nullptr;
        GetAce(acl, i, &ace);
        // Allowed and denied entries share one layout.
        const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        LocalMemory text;
        // SidStart is the first word of a SID that lies inside the entry itself, so its address
        // serves as the SID. The text is a new block, freed by LocalMemory at the end of each
        // turn.
        ConvertSidToStringSidW(const_cast<DWORD*>(&entry->SidStart),
                               reinterpret_cast<wchar_t**>(&text.memory));
        DWORD rights = entry->Mask;
        MapGenericMask(&rights, const_cast<GENERIC_MAPPING*>(&pipeMapping));
        result.emplace_back(entry->Header.AceType, static_cast<wchar_t*>(text.memory), rights);
    }
    return result;
}

TEST(PipeSecurityTest, RemoteLogonsAreDeniedFirstAndNoOneElseIsListed) {
    const std::wstring self = processUserSid();
    const SecurityDescriptor descriptor(channelPipeSddl(self, std::wstring(memberGroup)));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.attributes().lpSecurityDescriptor, &present,
                                          &acl, &defaulted));
    // present without a list would mean a null access list, which allows everything.
    ASSERT_TRUE(present && acl);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor.attributes().lpSecurityDescriptor, &control, &revision);
    // Protected means that no inheritable entries of a parent are merged into the list.
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // The order counts: Windows reads the entries from the top and stops once all requested rights
    // are granted, so a denial placed after the allowing entries could come too late. Comparing
    // the whole list also catches an added entry.
    const std::vector<std::tuple<int, std::wstring, DWORD>> expected = {
        {ACCESS_DENIED_ACE_TYPE, L"S-1-5-2", FILE_ALL_ACCESS},
        {ACCESS_ALLOWED_ACE_TYPE, L"S-1-5-18", FILE_ALL_ACCESS},
        {ACCESS_ALLOWED_ACE_TYPE, administrators, FILE_ALL_ACCESS},
        {ACCESS_ALLOWED_ACE_TYPE, self, FILE_ALL_ACCESS},
        {ACCESS_ALLOWED_ACE_TYPE, memberGroup, memberPipeRights},
    };
    EXPECT_EQ(entries(acl), expected);
}

TEST(PipeSecurityTest, ListenersPipeCarriesTheAccessList) {
    boost::asio::io_context loop{1};
    // The process id keeps two runs at the same time from meeting on one pipe name.
    const std::string path =
        R"(\\.\pipe\marlinth-security-test-)" + std::to_string(GetCurrentProcessId());
    marlinth::ChannelListener listener(loop.get_executor(), path);
    // The security is read through a client's handle, so it is that of the pipe as it really
    // exists and not of the text it was made from.
    auto client = marlinth::connectToChannel(loop.get_executor(), path);

    PSECURITY_DESCRIPTOR read = nullptr;
    PACL acl = nullptr;
    ASSERT_EQ(GetSecurityInfo(client.native_handle(), SE_KERNEL_OBJECT,
                              OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                  DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &read),
              DWORD(ERROR_SUCCESS));
    // acl points into this block, so the block must live until the last comparison and acl is not
    // freed by itself.
    LocalMemory owned{read};
    ASSERT_TRUE(acl) << "no access list: everybody may open the pipe";
    // Without the group Marlinth (as under Wine, which cannot make one) it
    // is the creator's pipe.
    const SecurityDescriptor expected(
        channelPipeSddl(processUserSid(), localGroupSid(channelGroup)));
    BOOL present = FALSE, defaulted = FALSE;
    PACL expectedAcl = nullptr;
    GetSecurityDescriptorDacl(expected.attributes().lpSecurityDescriptor, &present, &expectedAcl,
                              &defaulted);
    EXPECT_EQ(entries(acl), entries(expectedAcl));
    // With Administrators made deny-only the creator's own entry has to suffice, also for adding
    // another instance of the pipe.
    EXPECT_TRUE(Token({administrators}).granted(read, clientPipeAccess | FILE_CREATE_PIPE_INSTANCE))
        << "the creator may not use its own pipe";
}

TEST(PipeSecurityTest, GroupLookupTakesOnlyThisComputersOwnGroups) {
    wchar_t user[256];
    // Goes in as the capacity in characters and comes back as the length of the name.
    DWORD userLength = std::size(user);
    ASSERT_TRUE(GetUserNameW(user, &userLength));
    // The name does exist on this computer, so a lookup that finds an account but does not check
    // its kind would return a SID here.
    EXPECT_EQ(localGroupSid(user), std::nullopt) << "a user is no group";
    EXPECT_EQ(localGroupSid(L"Administrators"), std::nullopt) << "BUILTIN is not this computer";
    EXPECT_EQ(localGroupSid(L"marlinth-no-such-group"), std::nullopt);
}

}  // namespace
