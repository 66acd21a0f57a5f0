#include "platform/security_win32.hpp"

namespace platform {

Result<std::vector<unsigned char>> siblingDescriptor(const ACL* dacl,
                                                     SECURITY_DESCRIPTOR_CONTROL control) {
    const std::string action = "build a security descriptor";
    const bool isProtected = (control & SE_DACL_PROTECTED) != 0;
    std::vector<unsigned char> entries;
    ACL* own = nullptr;
    if (dacl != nullptr) {
        entries.resize(dacl->AclSize);
        own = reinterpret_cast<ACL*>(entries.data());
        if (!InitializeAcl(own, dacl->AclSize, dacl->AclRevision))
            return win32Failure(action, GetLastError());
        for (DWORD index = 0; index < dacl->AceCount; ++index) {
            void* entry = nullptr;
            if (!GetAce(const_cast<ACL*>(dacl), index, &entry))
                return win32Failure(action, GetLastError());
            auto* header = static_cast<ACE_HEADER*>(entry);
            // A protected DACL inherits nothing: whatever it marks inherited stays as its own.
            if ((header->AceFlags & INHERITED_ACE) != 0 && !isProtected) continue;
            if (!AddAce(own, dacl->AclRevision, MAXDWORD, entry, header->AceSize))
                return win32Failure(action, GetLastError());
            void* added = nullptr;
            if (!GetAce(own, own->AceCount - 1, &added))
                return win32Failure(action, GetLastError());
            static_cast<ACE_HEADER*>(added)->AceFlags &= ~INHERITED_ACE;
        }
    }
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, own, FALSE) ||
        !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED,
                                      isProtected ? SE_DACL_PROTECTED : 0))
        return win32Failure(action, GetLastError());
    DWORD size = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &size);
    std::vector<unsigned char> relative(size);
    if (!MakeSelfRelativeSD(&absolute, relative.data(), &size))
        return win32Failure(action, GetLastError());
    return relative;
}

}  // namespace platform
