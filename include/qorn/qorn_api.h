/* Declaration helpers of the public headers: C linkage, exported from the library. */
#ifndef QORN_API_H
#define QORN_API_H

#ifdef __cplusplus
#define QORN_EXTERN_C extern "C"
#else
#define QORN_EXTERN_C
#endif

#define QORN_API QORN_EXTERN_C __attribute__((visibility("default")))

#endif
