// The permissions that the run's folders get from the installation folder, on Windows.
#include "platform/security_win32.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/fs.hpp"
#include "scratch.hpp"

namespace {
using platform::widenPath;
using testing_support::Scratch;

/// A well-known account's SID.
std::vector<unsigned char> sidOf(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(size);
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    return sid;
}

struct Entry {
    bool allow;
    WELL_KNOWN_SID_TYPE who;
    DWORD rights;
    BYTE flags;
};

/// An ACL holding `entries` as they stand, their flags included (INHERITED_ACE too).
std::vector<unsigned char> aclOf(const std::vector<Entry>& entries) {
    std::vector<unsigned char> acl(4096);
    EXPECT_TRUE(InitializeAcl(reinterpret_cast<ACL*>(acl.data()), static_cast<DWORD>(acl.size()),
                              ACL_REVISION));
    for (const Entry& entry : entries) {
        std::vector<unsigned char> sid = sidOf(entry.who);
        auto* list = reinterpret_cast<ACL*>(acl.data());
        const BOOL added =
            entry.allow
                ? AddAccessAllowedAceEx(list, ACL_REVISION, entry.flags, entry.rights, sid.data())
                : AddAccessDeniedAceEx(list, ACL_REVISION, entry.flags, entry.rights, sid.data());
        EXPECT_TRUE(added);
    }
    return acl;
}

/// The ACEs of `acl`, each as its bytes.
std::vector<std::vector<unsigned char>> acesOf(const ACL* acl) {
    std::vector<std::vector<unsigned char>> aces;
    for (DWORD index = 0; acl != nullptr && index < acl->AceCount; ++index) {
        void* ace = nullptr;
        EXPECT_TRUE(GetAce(const_cast<ACL*>(acl), index, &ace));
        const auto* bytes = static_cast<const unsigned char*>(ace);
        aces.emplace_back(bytes, bytes + static_cast<const ACE_HEADER*>(ace)->AceSize);
    }
    return aces;
}

/// The ACEs of `acl` with INHERITED_ACE cleared.
std::vector<std::vector<unsigned char>> madeOwn(const ACL* acl) {
    std::vector<std::vector<unsigned char>> aces = acesOf(acl);
    for (std::vector<unsigned char>& ace : aces)
        reinterpret_cast<ACE_HEADER*>(ace.data())->AceFlags &= ~INHERITED_ACE;
    return aces;
}

/// The entries of `acl` that are its own (not INHERITED_ACE).
std::vector<std::vector<unsigned char>> ownEntries(const ACL* acl) {
    std::vector<std::vector<unsigned char>> aces;
    for (std::vector<unsigned char>& ace : acesOf(acl)) {
        if ((reinterpret_cast<ACE_HEADER*>(ace.data())->AceFlags & INHERITED_ACE) == 0)
            aces.push_back(std::move(ace));
    }
    return aces;
}

/// The built descriptor's DACL entries and whether it is protected.
void readDescriptor(std::vector<unsigned char>& descriptor,
                    std::vector<std::vector<unsigned char>>& entries, bool& isProtected) {
    auto* built = reinterpret_cast<PSECURITY_DESCRIPTOR>(descriptor.data());
    ASSERT_TRUE(IsValidSecurityDescriptor(built));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(built, &control, &revision));
    EXPECT_NE(control & SE_SELF_RELATIVE, 0);
    EXPECT_NE(control & SE_DACL_PRESENT, 0);
    isProtected = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    ACL* given = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(built, &present, &given, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    entries = acesOf(given);
}

// An installation that inherits: the sibling gets its own entries, in their order, unprotected,
// so that Windows adds what the shared parent passes on after them, in canonical order; inherited
// deny entries never end up after explicit allows. A protected installation: all its entries,
// protected, as it has them.
TEST(SiblingDescriptor, GivesTheOwnEntriesAndInheritsTheRestUnlessProtected) {
    const std::vector<unsigned char> acl = aclOf({
        {false, WinBuiltinGuestsSid, FILE_GENERIC_WRITE, OBJECT_INHERIT_ACE},
        {true, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS,
         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
        {false, WinAnonymousSid, FILE_ALL_ACCESS, INHERITED_ACE | CONTAINER_INHERIT_ACE},
        {true, WinLocalSystemSid, FILE_ALL_ACCESS,
         INHERITED_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
        {true, WinCreatorOwnerSid, GENERIC_ALL,
         INHERITED_ACE | INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
    });
    const ACL* dacl = reinterpret_cast<const ACL*>(acl.data());
    const struct {
        SECURITY_DESCRIPTOR_CONTROL control;
        std::vector<std::vector<unsigned char>> entries;
        bool isProtected;
    } cases[] = {
        {0, ownEntries(dacl), false},
        {SE_DACL_AUTO_INHERITED, ownEntries(dacl), false},
        {SE_DACL_PROTECTED, madeOwn(dacl), true},
    };
    for (const auto& c : cases) {
        auto descriptor = platform::siblingDescriptor(dacl, c.control);
        ASSERT_TRUE(descriptor.ok()) << descriptor.failure().text;
        std::vector<std::vector<unsigned char>> entries;
        bool isProtected = false;
        readDescriptor(descriptor.value(), entries, isProtected);
        EXPECT_EQ(entries, c.entries) << c.control;
        EXPECT_EQ(isProtected, c.isProtected) << c.control;
    }
    EXPECT_EQ(ownEntries(dacl).size(), 2u);
}

TEST(SiblingDescriptor, ANullDaclStaysNull) {
    auto descriptor = platform::siblingDescriptor(nullptr, 0);
    ASSERT_TRUE(descriptor.ok()) << descriptor.failure().text;
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    ACL* given = reinterpret_cast<ACL*>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.value().data(), &present, &given, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(given, nullptr);
}

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

/// The DACL of the folder at `path` and whether it is protected; the descriptor holds the DACL.
struct Dacl {
    std::unique_ptr<void, LocalFreer> descriptor;
    ACL* acl = nullptr;
    bool isProtected = false;
};

Dacl daclOf(const std::string& path) {
    Dacl dacl;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = widenPath(path);
    EXPECT_EQ(GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl.acl, nullptr, &descriptor),
              ERROR_SUCCESS)
        << path;
    dacl.descriptor.reset(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (descriptor != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision))
        dacl.isProtected = (control & SE_DACL_PROTECTED) != 0;
    return dacl;
}

// The folder made like the installation gets its permissions: the installation's own entries,
// then what the parent they share passes on, protected only where the installation's DACL is.
// Wine derives a DACL from the Unix mode and keeps none that is set: there the test can't read
// it back and is skipped; on Windows it reads back both folders' DACLs.
TEST(MakeFolderLike, TheFolderHasTheModelsPermissions) {
    Scratch scratch;
    std::vector<unsigned char> acl = aclOf({
        {true, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS,
         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
        {true, WinBuiltinUsersSid, FILE_GENERIC_READ, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
    });
    for (const bool isProtected : {true, false}) {
        const std::string model = scratch.path(isProtected ? "protected" : "inheriting");
        ASSERT_TRUE(platform::fs::makeFolder(model).ok());
        std::wstring wide = widenPath(model);
        const SECURITY_INFORMATION protection = isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                            : UNPROTECTED_DACL_SECURITY_INFORMATION;
        ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | protection, nullptr, nullptr,
                                        reinterpret_cast<ACL*>(acl.data()), nullptr),
                  ERROR_SUCCESS);
        const Dacl installation = daclOf(model);
        if (ownEntries(installation.acl) != acesOf(reinterpret_cast<ACL*>(acl.data())))
            GTEST_SKIP() << "a DACL set here is not kept (Wine derives DACLs from Unix modes)";

        const std::string made = model + "_old";
        const platform::Status status = platform::fs::makeFolderLike(made, model).status();
        ASSERT_TRUE(status.ok()) << status.failure().text;
        const Dacl backup = daclOf(made);
        EXPECT_EQ(acesOf(backup.acl), acesOf(installation.acl)) << model;
        EXPECT_EQ(backup.isProtected, isProtected) << model;
    }
}

}  // namespace
