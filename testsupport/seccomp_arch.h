// The audit architecture a seccomp filter checks before it looks at system
// call numbers, which differ between architectures; 0 where this build has
// none (tests that need a filter skip there).
#pragma once

#include <linux/audit.h>

#include <cstdint>

namespace vosttest {

#if defined(__x86_64__)
constexpr uint32_t SeccompAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t SeccompAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t SeccompAuditArch = 0;
#endif

} // namespace vosttest
