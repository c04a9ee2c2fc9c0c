/* The production platform: each entry calls the POSIX function of its name. */
#ifndef VORN_POSIX_PLATFORM_H
#define VORN_POSIX_PLATFORM_H

#include "vorn_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const struct vorn_platform vorn_posix_platform;

#ifdef __cplusplus
}
#endif

#endif
