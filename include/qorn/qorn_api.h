/* Declaration helpers of the public headers: C linkage, exported from the library. */
#ifndef QORN_API_H
#define QORN_API_H

#ifdef __cplusplus
#define QORN_EXTERN_C extern "C"
#else
#define QORN_EXTERN_C
#endif

#if defined(_WIN32)
/* Windows: the export table comes from the library's module definition file. */
#define QORN_API QORN_EXTERN_C
/* Every export and every hook the libraries call uses the C calling convention, whatever
   the program's compiler takes by default (/Gz, -mrtd). */
#define QORN_CALL __cdecl
#else
#define QORN_API QORN_EXTERN_C __attribute__((visibility("default")))
#define QORN_CALL
#endif

#endif
