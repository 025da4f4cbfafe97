// Random bytes for identifiers and unique file names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace desk {

// Fills `bytes` from the kernel's generator; on a kernel without getrandom,
// from the standard library's source of entropy.
void fill_random(std::uint8_t* bytes, std::size_t size);

}  // namespace desk
