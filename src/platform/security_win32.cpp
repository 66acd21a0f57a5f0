#include "platform/security_win32.hpp"

namespace platform {

Result<std::vector<unsigned char>> protectedDescriptor(const ACL* dacl) {
    const std::string action = "build a security descriptor";
    std::vector<unsigned char> entries;
    ACL* copy = nullptr;
    if (dacl != nullptr) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(dacl);
        entries.assign(bytes, bytes + dacl->AclSize);
        copy = reinterpret_cast<ACL*>(entries.data());
        for (DWORD index = 0; index < copy->AceCount; ++index) {
            void* entry = nullptr;
            if (!GetAce(copy, index, &entry)) return win32Failure(action, GetLastError());
            static_cast<ACE_HEADER*>(entry)->AceFlags &= ~INHERITED_ACE;
        }
    }
    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, copy, FALSE) ||
        !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return win32Failure(action, GetLastError());
    DWORD size = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &size);
    std::vector<unsigned char> relative(size);
    if (!MakeSelfRelativeSD(&absolute, relative.data(), &size))
        return win32Failure(action, GetLastError());
    return relative;
}

}  // namespace platform
