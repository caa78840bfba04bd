// Whether this program is built with AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__,
// clang through __has_feature. SIM_ADDRESS_SANITIZER is for the preprocessor, kAddressSanitizer
// for code.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef SIM_ADDRESS_SANITIZER
#define SIM_ADDRESS_SANITIZER 0
#endif

namespace sim {

// The sanitizer keeps the host's memory from 0x7FFF8000 to far above 4 GiB for its shadow, so a
// register window that a board places there (a page of the configuration window, the top of
// 4 GiB) cannot be mapped at its address: the machine refuses such a board with its message.
inline constexpr bool kAddressSanitizer = SIM_ADDRESS_SANITIZER != 0;

} // namespace sim
