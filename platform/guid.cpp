/*
 * Fills a GUID from getrandom, retrying on EINTR and continuing after short reads until all 16
 * bytes are set, then stamps the version and variant bits over the random ones.
 */
#include "platform/guid.h"

#include <cerrno>
#include <sys/random.h>

namespace zelpro::platform {

std::optional<Guid> NewGuid()
{
    Guid guid{};
    size_t filled = 0;
    while (filled < guid.size()) {
        const ssize_t got = ::getrandom(guid.data() + filled, guid.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += size_t(got);
    }
    guid[6] = uint8_t((guid[6] & 0x0F) | 0x40); // version 4: Data3's top nibble
    guid[8] = uint8_t((guid[8] & 0x3F) | 0x80); // variant: Data4[0]'s top bits 10
    return guid;
}

} // namespace zelpro::platform
