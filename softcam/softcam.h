#pragma once
/* The camera library's four entry points. A camera takes packed 24-bit
 * pictures (blue, green, red; top row first; rows width * 3 bytes long) of
 * its own size, all calls from the thread that created it. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOFTCAM_API __attribute__((visibility("default")))

/* A camera of width x height, or null when none can be made. */
SOFTCAM_API void* scCreateCamera(int32_t width, int32_t height, float framerate);
/* Releases the camera; null is ignored. */
SOFTCAM_API void scDeleteCamera(void* camera);
/* Takes what it needs from `frame` before it returns. */
SOFTCAM_API void scSendFrame(void* camera, const void* frame);
/* True while any other handle is open on the camera's device; answers at once. */
SOFTCAM_API bool scIsConnected(void* camera);

#ifdef __cplusplus
}
#endif
