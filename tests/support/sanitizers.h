// What the sanitizer a test program is built with takes from the host.
#pragma once

namespace testsupport {

// AddressSanitizer keeps the host's memory from 0x7FFF8000 to far above 4 GiB for its shadow, so
// a register window that a board places there (a page of the configuration window, the top of
// 4 GiB) cannot be mapped at its address: the machine refuses such a board with its message.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

} // namespace testsupport
