/* scanbridge: the scan tasks' one door to the virus-scan engine.
 *
 * Each task process loads its own copy. scan_init loads the pattern set from
 * the process's current directory (files "sgt$pkg.NNN") and starts a watcher
 * thread that reloads the set when a pattern file appears, disappears, is
 * renamed or is rewritten there. The watcher runs even when the first load
 * failed, so a good set put there later is used without a restart. The
 * exports may be called from any thread; scans and cleans run in parallel on
 * one engine, and a reload compiles beside it and switches in one step, so no
 * scan waits for a reload (the watcher logs when a reload starts, ends and
 * fails). A process may end without scan_terminate: the watcher is then
 * stopped at exit.
 *
 * Findings come back as a singly linked list of VirusInfo records owned by the
 * library; give every list back through free_virus_info.
 *
 * notes.ini settings read by scan_init (limits left out or 0 take the default):
 *   VxMaxFileSize   largest file scanned, bytes (100 MiB)
 *   VxMaxScanSize   most data read from one file and its members, bytes (400 MiB)
 *   VxMaxFiles      most members of one container (10000)
 *   VxMaxRecursion  deepest nesting (17)
 *   VxMaxScanTime   longest scan of one file, milliseconds (120000)
 *   VxTempDir       where the engine's private scan directory goes ($TMPDIR or /tmp)
 *   VxDevice        device to send the start request to; none when not set
 * A file beyond any limit is reported as a finding named "Unscanned...".
 */
#ifndef SCANBRIDGE_SCANBRIDGE_H
#define SCANBRIDGE_SCANBRIDGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SCANBRIDGE_API __attribute__((visibility("default")))
#else
#define SCANBRIDGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* engineCode1: the kind of finding. */
#define VI_KIND_FILE 1       /* a match on the file as a whole */
#define VI_KIND_MEMBER 2     /* a match inside one member of a zip container */
#define VI_KIND_UNSCANNED 3  /* the file could not be scanned fully */

/* engineCode3 in the first finding of a list: do not try to clean the file. */
#define VI_NOT_CLEANABLE 4

/* One finding. Allocated zero-filled by the library; fields in this order,
 * without gaps. The tasks read next, virusName and engineCode3 directly. */
typedef struct VirusInfo {
  struct VirusInfo* next;         /* next finding of the same scan, or NULL */
  char virusName[20];             /* NUL-terminated, shortened to 19 characters */
  char detail[80];                /* non-empty: the file cannot be cleaned */
  uint16_t engineCode1;           /* kind of finding (VI_KIND_...) */
  uint16_t engineCode2;           /* kept, not used by the tasks */
  uint16_t engineCode3;           /* VI_NOT_CLEANABLE or 0 */
  uint16_t engineCode4;           /* kept, not used by the tasks */
  unsigned char engineData[256];  /* what identifies the member; opaque */
} VirusInfo;

#ifdef __cplusplus
static_assert(sizeof(void*) == 8, "VirusInfo is laid out for 8-byte pointers");
static_assert(offsetof(VirusInfo, next) == 0);
static_assert(offsetof(VirusInfo, virusName) == 8);
static_assert(offsetof(VirusInfo, detail) == 28);
static_assert(offsetof(VirusInfo, engineCode1) == 108);
static_assert(offsetof(VirusInfo, engineCode2) == 110);
static_assert(offsetof(VirusInfo, engineCode3) == 112);
static_assert(offsetof(VirusInfo, engineCode4) == 114);
static_assert(offsetof(VirusInfo, engineData) == 116);
static_assert(sizeof(VirusInfo) == 376, "372 bytes of fields, padded to pointer alignment");
#else
_Static_assert(sizeof(void*) == 8, "VirusInfo is laid out for 8-byte pointers");
_Static_assert(offsetof(VirusInfo, engineData) == 116, "VirusInfo layout");
#endif

/* Loads the pattern set and starts the watcher. Answers the pattern version
 * (0 or more), or -1 when no valid set loads; the watcher then keeps trying,
 * get_pattern_version tells when a set has loaded, and until then every scan
 * answers a finding named "Unscanned.NoEngine". A second call without
 * scan_terminate answers the version in use. */
SCANBRIDGE_API int32_t scan_init(void);

/* Scans one file (path of at most 259 characters). Stores the head of the
 * finding list through infos (NULL when there are none) and answers the number
 * of findings; 0 means clean. A file that could not be scanned fully is a
 * finding, never clean. */
SCANBRIDGE_API int32_t scan_file(const char* path, VirusInfo** infos);

/* Cleans the file by alternating clean calls and scans, at most ten passes.
 * Answers 0 when the file ends up clean (also when it was clean from the
 * start), -1 when it was not cleaned. */
SCANBRIDGE_API int32_t clean_file(const char* path);

/* Frees every record of a list from scan_file; NULL does nothing. */
SCANBRIDGE_API void free_virus_info(VirusInfo* infos);

/* The version of the pattern set in use; -1 while none has loaded. */
SCANBRIDGE_API int32_t get_pattern_version(void);

/* Stops the watcher and unloads the engine (scans still running finish on
 * it). Answers the
 * engine's unload result. */
SCANBRIDGE_API int32_t scan_terminate(void);

#ifdef __cplusplus
}
#endif

#endif /* SCANBRIDGE_SCANBRIDGE_H */
