// The attach point of the platform seam.
#include "platform.h"

#include <atomic>

#include "../../platform/posix_platform.h"
#include "rx_thread.h"

namespace vorn {
namespace {

std::atomic<const vorn_platform*> attached{nullptr};

// Every entry is required but the listing of the GPIO tree, which comes
// whole or not at all.
bool complete(const vorn_platform& p) {
    const int listing = !!p.opendir + !!p.readdir + !!p.closedir + !!p.stat;
    return p.open && p.read && p.write && p.close && p.ioctl && p.gettimeofday && p.time &&
           p.usleep && p.sleep && p.thread_create && p.thread_join && p.mutex_lock &&
           p.mutex_unlock && p.sem_wait && p.sem_post && (listing == 0 || listing == 4);
}

}  // namespace

const vorn_platform& plat() {
    const vorn_platform* p = attached.load();
    return p ? *p : vorn_posix_platform;
}

}  // namespace vorn

extern "C" VORN_EXPORT int vorn_platform_attach(const struct vorn_platform* platform) {
    // A running receive thread would see the table change under its feet.
    if (vorn::rx_thread_started) {
        return 0;
    }
    if (platform && !vorn::complete(*platform)) {
        return 0;
    }
    vorn::attached.store(platform);
    return 1;
}
