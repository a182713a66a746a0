#include "platform/platform_random.h"

#include <cerrno>
#include <sys/random.h>

bool platform_random_bytes(void *buf, size_t size) {
    unsigned char *out = static_cast<unsigned char *>(buf);
    size_t done = 0;
    // Requests above 256 bytes may come back short, and a signal can interrupt any of them.
    while (done < size) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
