/*
 * Fills a buffer from getrandom and leaves any bytes the kernel did not deliver to
 * std::random_device.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace desk {

void fill_random(std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A call may deliver fewer bytes than asked; the next starts after them.
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return;
  std::random_device device;
  for (; done < size; ++done) bytes[done] = static_cast<std::uint8_t>(device());
}

}  // namespace desk
