/* vxcore: the virus-scan engine layer. Detection is libclamav's; this layer
 * loads the pattern files, turns every scan into honest findings (a file that
 * was not scanned fully is a finding, never clean), names the zip member that
 * matched, and cleans zip containers and Office Open XML documents by removing
 * infected members.
 *
 * Thread safety: every function may be called from any thread. Scans may run
 * concurrently with each other and with a reload; a reload swaps the engine
 * only once the new set has compiled.
 *
 * Records crossing this interface are fixed byte layouts (no padding) pinned
 * by static_asserts below.
 */
#ifndef VXCORE_VXCORE_H
#define VXCORE_VXCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* engineCode1 of a finding. */
#define VX_KIND_FILE 1
#define VX_KIND_MEMBER 2
#define VX_KIND_UNSCANNED 3
/* engineCode3 of a finding that cannot be cleaned. */
#define VX_NOT_CLEANABLE 4

/* Load modes (VxLoadPatterns). */
#define VX_LOAD_STAGE 1    /* param 0: read the set into a new engine; answers its version */
#define VX_LOAD_COMMIT 0   /* param VX_COMMIT_KEY: compile the staged set and put it in use */
#define VX_COMMIT_KEY 879

#define VX_SCAN_ALL_TYPES 255  /* scan request word at 264 */
#define VX_REPORT_ALL 15       /* scan request word at 266 */

#pragma pack(push, 1)
struct VxFindingReport;
typedef void (*VxFindingCallback)(const struct VxFindingReport* report);

/* The scan request. */
typedef struct VxScanRequest {
  char path[260];             /* NUL-terminated */
  VxFindingCallback callback; /* called once per finding, before VxScan returns */
  uint16_t types;             /* VX_SCAN_ALL_TYPES */
  uint16_t report;            /* VX_REPORT_ALL */
  uint16_t reserved;
  void* user;                 /* handed back in every report */
} VxScanRequest;

/* One finding as the engine reports it. */
typedef struct VxFindingReport {
  uint32_t size;              /* sizeof(VxFindingReport) */
  const char* detail;         /* why the file cannot be cleaned, or NULL */
  char name[20];              /* NUL-terminated, at most 19 characters */
  uint16_t code1;             /* VX_KIND_... */
  uint16_t code2;             /* nesting depth of the match below the file, 0 on the file */
  uint16_t code3;             /* VX_NOT_CLEANABLE or 0 */
  void* user;                 /* the request's user pointer */
  uint16_t code4;             /* 0 */
  unsigned char data[256];    /* VxFindingData for members; see below */
} VxFindingReport;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(offsetof(VxScanRequest, callback) == 260);
static_assert(offsetof(VxScanRequest, types) == 268);
static_assert(offsetof(VxScanRequest, report) == 270);
static_assert(offsetof(VxScanRequest, user) == 274);
static_assert(sizeof(VxScanRequest) == 282);
static_assert(offsetof(VxFindingReport, detail) == 4);
static_assert(offsetof(VxFindingReport, name) == 12);
static_assert(offsetof(VxFindingReport, code1) == 32);
static_assert(offsetof(VxFindingReport, code2) == 34);
static_assert(offsetof(VxFindingReport, code3) == 36);
static_assert(offsetof(VxFindingReport, user) == 38);
static_assert(offsetof(VxFindingReport, code4) == 46);
static_assert(offsetof(VxFindingReport, data) == 48);
static_assert(sizeof(VxFindingReport) == 304);
#endif

/* The data block, little-endian:
 *   0  4  "VXD1"
 *   4  4  member index in the zip's central directory (0xFFFFFFFF: none)
 *   8  4  member CRC-32
 *  12  8  member size
 *  20  2  full length of the member path
 *  22     member path, NUL-terminated, cut to fit */
#define VX_DATA_MAGIC "VXD1"
#define VX_DATA_PATH_OFFSET 22

/* Engine limits and places. A zero limit is taken as its default. */
typedef struct VxSettings {
  uint64_t maxFileSize;   /* bytes; default 100 MiB */
  uint64_t maxScanSize;   /* bytes read from one file in all; default 400 MiB */
  uint32_t maxFiles;      /* members of one container; default 10000 */
  uint32_t maxRecursion;  /* nesting depth; default 17 */
  uint32_t maxScanTime;   /* milliseconds; default 120000 */
  uint32_t disableCache;  /* 1: no clean-file cache (benchmarks) */
  char tempDir[256];      /* parent of the engine's private temporary directory; empty: $TMPDIR or /tmp */
} VxSettings;

/* Receives the engine's messages (severity 0 info, 1 warning, 2 error). */
typedef void (*VxLogSink)(int severity, const char* text);

/* Sets the limits for the next load; answers 0. */
VX_API int32_t VxConfigure(const VxSettings* settings);
/* Routes the engine's messages; NULL keeps them in the layer's own memory. */
VX_API void VxSetLogSink(VxLogSink sink);

/* Loads patterns named by spec, "DIR/PREFIX*" (e.g. "./sgt$pkg.*").
 * VX_LOAD_STAGE, 0: reads every pattern file into a new engine and answers the
 * set's version (the highest three-digit suffix), or negative when the set has
 * an error, an unknown file or no signatures. The engine in use is untouched.
 * VX_LOAD_COMMIT, VX_COMMIT_KEY: compiles the staged set (staging it first if
 * none is staged) and puts it in use; negative on failure, the old engine
 * staying in use. */
VX_API int32_t VxLoadPatterns(int32_t mode, const char* spec, int32_t param);
/* Drops the engine in use and any staged set; answers 0. */
VX_API int32_t VxUnload(void);
/* Scans req->path, reporting every finding through req->callback. Answers the
 * number of findings. */
VX_API int32_t VxScan(VxScanRequest* req);
/* Cleans the file of the finding given by code1 and data (both from a report
 * of the latest scan). Answers 0 when infected members were removed; negative
 * when the file cannot be cleaned this way. */
VX_API int32_t VxClean(const char* path, uint16_t code1, const unsigned char* data, int32_t unused1,
                       int32_t unused2);

#ifdef __cplusplus
}
#endif

#endif /* VXCORE_VXCORE_H */
